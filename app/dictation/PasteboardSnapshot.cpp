// SPDX-License-Identifier: MIT
#include "app/dictation/PasteboardSnapshot.h"

namespace pallex {

// Walks the items by index and, within each, the types it offers; a type whose data() yields
// nothing is skipped, so only readable bytes are kept.
PasteboardSnapshot PasteboardSnapshot::take(const Pasteboard &pasteboard)
{
    PasteboardSnapshot snapshot;
    const int count = pasteboard.itemCount();
    for (int item = 0; item < count; ++item) {
        PasteboardSnapshotItem saved;
        for (const QString &type : pasteboard.types(item)) {
            if (auto bytes = pasteboard.data(item, type))
                saved.dataByType.emplace_back(type, std::move(*bytes));
        }
        // Dropping an item with no readable type means restore() never writes an empty item.
        if (!saved.dataByType.empty())
            snapshot.items.push_back(std::move(saved));
    }
    return snapshot;
}

void PasteboardSnapshot::restore(Pasteboard &pasteboard) const
{
    pasteboard.clearContents();
    if (items.empty())
        return;
    // All items go to the pasteboard in one writeItems call, in their saved order.
    std::vector<PasteboardItemData> written;
    written.reserve(items.size());
    for (const auto &item : items)
        written.push_back(item.dataByType);
    pasteboard.writeItems(written);
}

} // namespace pallex
