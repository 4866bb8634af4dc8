// SPDX-License-Identifier: MIT
#include "engine/models/ModelNames.h"

namespace korvane {

// Every set is rebuilt on each call. An empty set makes loadAttempt treat the folder as complete
// and skip the fetch.
std::set<std::string> ModelNames::requiredFileNames(Repo repo, const std::optional<std::string> &variant)
{
    switch (repo) {
    case Repo::parakeet:
    case Repo::parakeetV2:
        // Both repos share the split-frontend set; parakeetTdtCtc110m below uses the fused set,
        // with no separate encoder.
        return ASR::requiredModels;
    case Repo::parakeetTdtCtc110m:
        return ASR::requiredModelsFused;
    case Repo::parakeetTdtJa:
        return { ASR::preprocessorFile, ASR::encoderFile, ASR::decoderFile, ASR::jointFile };
    case Repo::parakeetCtc110m:
        return { ASR::ctcHeadFile };
    case Repo::parakeetCtc06b:
    case Repo::parakeetCtcZhCn:
    case Repo::parakeetCtcJa:
        return { ASR::preprocessorFile, ASR::encoderFile };
    case Repo::vad:
        return { "silero-vad.mlmodelc" };
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280:
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560:
        return { "streaming_encoder.mlmodelc", ASR::decoderFile, ASR::jointFile };
    case Repo::diarizer:
        return { "pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc" };
    case Repo::sortformer:
        return { "Sortformer.mlmodelc" };
    case Repo::lseend:
        return { "LSEEND.mlmodelc" };
    case Repo::kokoro:
        // A non-empty variant is the only required name, in place of the default; an empty string
        // falls back to kokoro_21_5s.mlmodelc.
        if (variant && !variant->empty()) {
            return { *variant };
        }
        return { "kokoro_21_5s.mlmodelc" };
    case Repo::pocketTts:
        return { "PocketTts.mlmodelc" };
    case Repo::qwen3Asr:
    case Repo::qwen3AsrInt8:
        return { "qwen3_asr_audio_encoder.mlmodelc", "qwen3_asr_decoder.mlmodelc" };
    case Repo::multilingualG2p:
        return { "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc" };
    }
    // Reached only for a value outside the listed enumerators, which then gets an empty set.
    return {};
}

} // namespace korvane
