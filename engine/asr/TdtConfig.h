// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

namespace korvane {

// Settings of the greedy token-and-duration decoder.
struct TdtConfig {
    // Carried for callers; the decoding steps do not consult it.
    bool includeTokenDuration = true;
    // Cap on tokens emitted at one encoder frame; also the number of steps of the
    // last-window flush.
    int maxSymbolsPerStep = 10;
    // Maps the joint network's duration class to a frame advance.
    std::vector<int> durationBins = { 0, 1, 2, 3, 4 };
    // The blank token id; vocabulary ids are below it.
    int blankId = 8192;
    // Carried for callers; neither decoding nor merging consults it.
    int boundarySearchFrames = 20;
    // Cap on tokens the main loop emits in one call.
    int maxTokensPerChunk = 150;
    // Ends the last-window flush after this many blanks in a row.
    int consecutiveBlankLimit = 5;

    static TdtConfig defaultConfig() { return TdtConfig {}; }
};

} // namespace korvane
