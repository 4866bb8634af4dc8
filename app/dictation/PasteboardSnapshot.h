// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/Pasteboard.h"

#include <vector>

namespace pallex {

// One saved pasteboard item: its bytes under every type that could be read.
struct PasteboardSnapshotItem {
    PasteboardItemData dataByType;

    friend bool operator==(const PasteboardSnapshotItem &, const PasteboardSnapshotItem &) = default;
};

// The whole contents of a pasteboard, saved so they can be put back after a paste.
struct PasteboardSnapshot {
    std::vector<PasteboardSnapshotItem> items; // in the pasteboard's item order; may be empty

    friend bool operator==(const PasteboardSnapshot &, const PasteboardSnapshot &) = default;

    // Saves every item with every type whose bytes can be read. An item none of whose
    // types could be read is left out.
    static PasteboardSnapshot take(const Pasteboard &pasteboard);

    // Replaces the pasteboard's contents with the saved items, in order. An empty
    // snapshot leaves the pasteboard empty.
    void restore(Pasteboard &pasteboard) const;
};

} // namespace pallex
