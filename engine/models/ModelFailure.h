// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <optional>
#include <string>

namespace korvane {

// Why getting the models ready failed, in terms a user can act on: what kind of thing
// went wrong, and the cause in the engine's words. Made from the error a download,
// import or load returned.
struct ModelFailure {
    enum class Kind {
        noConnection, // the model service could not be reached, or the transfer broke off
        serviceRefused, // the service answered, but not with the model (status, limit, page)
        insufficientSpace, // no room on the disk for the download and the imported model
        damagedDownload, // what arrived is not the checkpoint it should be
        other, // anything else, e.g. a model folder that does not load
    };

    Kind kind = Kind::other;
    // One line: the cause, without the context and advice an error may wrap it in.
    std::string detail;

    static ModelFailure of(const Error &error);
};

} // namespace korvane
