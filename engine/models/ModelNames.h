// SPDX-License-Identifier: MIT
#pragma once

#include "engine/models/Repo.h"

#include <optional>
#include <set>
#include <string>

namespace korvane {

// The fixed file names inside model folders.
struct ModelNames {
    // A speech-recognition model folder: one compiled model folder per network and the
    // vocabulary.
    struct ASR {
        static inline const std::string preprocessor = "Preprocessor";
        static inline const std::string encoder = "Encoder";
        static inline const std::string decoder = "Decoder";
        static inline const std::string joint = "JointDecision";
        static inline const std::string ctcHead = "CtcHead";

        static inline const std::string preprocessorFile = "Preprocessor.mlmodelc";
        static inline const std::string encoderFile = "Encoder.mlmodelc";
        static inline const std::string decoderFile = "Decoder.mlmodelc";
        static inline const std::string jointFile = "JointDecision.mlmodelc";
        static inline const std::string ctcHeadFile = "CtcHead.mlmodelc";
        static inline const std::string vocabularyFile = "parakeet_vocab.json";

        // Models a split-frontend folder must hold (the CTC head is never required).
        static inline const std::set<std::string> requiredModels
            = { preprocessorFile, encoderFile, decoderFile, jointFile };
        // Models a fused-frontend folder must hold (the preprocessor contains the encoder).
        static inline const std::set<std::string> requiredModelsFused
            = { preprocessorFile, decoderFile, jointFile };
    };

    // The names that must be present in a repository's folder for it to count as
    // cached. The vocabulary is never part of these sets.
    static std::set<std::string> requiredFileNames(Repo repo, const std::optional<std::string> &variant = {});
};

} // namespace korvane
