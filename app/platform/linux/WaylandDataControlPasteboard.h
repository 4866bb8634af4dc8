// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/Pasteboard.h"

#include <QObject>

#include <map>
#include <memory>

struct zwlr_data_control_device_v1;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

namespace pallex {

class WaylandConnection;

// The clipboard of a Wayland session through a data-control protocol, which reads and
// sets the selection without the keyboard focus: ext-data-control-v1, or its wlroots
// forerunner zwlr_data_control_manager_v1 (the two have the same requests and events).
//
// The clipboard holds one item in every MIME type its owner offers, read byte for byte.
// What this pasteboard writes it serves itself, from the main loop, for as long as it
// owns the selection. The change count rises with every new selection the compositor
// announces, also for this pasteboard's own writes: a write waits for the compositor
// to announce it, so the count read after a write covers it.
class WaylandDataControlPasteboard : public QObject, public Pasteboard {
    Q_OBJECT
public:
    enum class Protocol { extDataControl, wlrDataControl };

    // Null when the compositor offers neither protocol or has no seat.
    static std::unique_ptr<WaylandDataControlPasteboard> create(
        std::shared_ptr<WaylandConnection> connection);
    ~WaylandDataControlPasteboard() override;

    Protocol protocol() const { return protocol_; }
    // The protocol's global, as logged.
    static const char *protocolName(Protocol protocol);

    std::int64_t changeCount() const override { return changeCount_; }
    int itemCount() const override;
    QStringList types(int item) const override;
    std::optional<QByteArray> data(int item, const QString &type) const override;
    void clearContents() override;
    bool writeString(const QString &text) override;
    bool setString(const QString &text, const QString &type) override;
    std::optional<QString> string(const QString &type) const override;
    bool writeItems(const std::vector<PasteboardItemData> &items) override;

private:
    struct Offer {
        QStringList types;
    };
    struct Source {
        std::map<QString, QByteArray> dataByType;
    };

    WaylandDataControlPasteboard(std::shared_ptr<WaylandConnection> connection, Protocol protocol,
        zwlr_data_control_manager_v1 *manager);
    bool setSelection(zwlr_data_control_source_v1 *source);
    void releaseSelectionOffer();

    static void onDataOffer(
        void *data, zwlr_data_control_device_v1 *device, zwlr_data_control_offer_v1 *offer);
    static void onSelection(
        void *data, zwlr_data_control_device_v1 *device, zwlr_data_control_offer_v1 *offer);
    static void onFinished(void *data, zwlr_data_control_device_v1 *device);
    static void onPrimarySelection(
        void *data, zwlr_data_control_device_v1 *device, zwlr_data_control_offer_v1 *offer);
    static void onOfferType(void *data, zwlr_data_control_offer_v1 *offer, const char *mimeType);
    static void onSend(
        void *data, zwlr_data_control_source_v1 *source, const char *mimeType, std::int32_t fd);
    static void onCancelled(void *data, zwlr_data_control_source_v1 *source);

    std::shared_ptr<WaylandConnection> connection_;
    Protocol protocol_;
    zwlr_data_control_manager_v1 *manager_ = nullptr;
    zwlr_data_control_device_v1 *device_ = nullptr;
    std::map<zwlr_data_control_offer_v1 *, Offer> offers_; // announced, not yet destroyed
    zwlr_data_control_offer_v1 *selection_ = nullptr; // the clipboard's current offer
    std::map<zwlr_data_control_source_v1 *, Source> sources_; // ours, until cancelled
    std::int64_t changeCount_ = 0;
};

} // namespace pallex
