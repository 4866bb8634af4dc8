// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/AppLogger.h"

namespace korvane {

// The category that getting models ready logs under: the hub session, the listings, the
// downloads and the local model cache. Log readers and tests look for its name.
inline const AppLogger &downloadLogger()
{
    static const AppLogger instance("DownloadUtils");
    return instance;
}

} // namespace korvane
