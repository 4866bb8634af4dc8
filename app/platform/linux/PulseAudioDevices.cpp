// SPDX-License-Identifier: MIT
#include "app/platform/linux/PulseAudioDevices.h"

#include <QMetaObject>
#include <QPointer>

#include <cstring>
#include <string>

namespace pallex {

namespace {

using namespace std::chrono_literals;

// kConnectTimeout bounds ensureConnected in the constructor and in each query below, while
// reconnectIfGone uses its own 300 ms bound. kQueryTimeout bounds each libpulse operation waited
// on through await, so the two-step lookup in defaultInputDevice can wait up to twice that.
constexpr auto kConnectTimeout = 1000ms;
constexpr auto kQueryTimeout = 2000ms;

// A null a never matches, so a property the server does not report counts as no match:
// equals(nullptr, "pci") is false.
bool equals(const char *a, const char *b)
{
    return a && std::strcmp(a, b) == 0;
}

// Runs one libpulse operation and waits for its completion flag; false on a timeout or
// when the operation could not be started. With the lock held.
bool await(PulseConnection &connection, pa_operation *operation, const bool &done)
{
    if (!operation)
        return false;
    // The callbacks set the done flag and call signal(); the predicate reads the flag through the
    // reference, so it sees the write made on the event thread.
    const bool finished = connection.wait([&] { return done; }, kQueryTimeout);
    // Cancelling on a timeout keeps libpulse from calling the callback later, when the query
    // struct on the caller's stack no longer exists.
    if (!finished)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return finished;
}

// Used by both the by-name and the by-index lookup; it keeps the index and the name, because
// setting the default source takes a name while callers deal in indexes.
struct SourceQuery {
    PulseConnection *connection;
    bool done = false;
    bool failed = false;
    std::optional<std::uint32_t> index;
    std::string name;
};

void onSourceInfo(pa_context *, const pa_source_info *info, int eol, void *data)
{
    auto *query = static_cast<SourceQuery *>(data);
    // eol > 0 ends the list normally and eol < 0 ends it with an error; either way the waiter is
    // woken.
    if (eol) {
        query->failed = eol < 0;
        query->done = true;
        query->connection->signal();
        return;
    }
    // Only the first entry reported is kept.
    if (info && !query->index) {
        query->index = info->index;
        query->name = info->name ? info->name : "";
    }
}

} // namespace

PulseAudioDevices::PulseAudioDevices(QObject *parent)
    : AudioDevices(parent)
    , connection_("Pallex")
{
    // Set before the first ensureConnected, so the first connection also subscribes to source
    // events.
    connection_.onConnected = [this] { subscribe(); };
    {
        PulseConnection::Lock lock(connection_);
        // Failing to connect here is not an error: the timer below keeps trying.
        wasConnected_ = connection_.ensureConnected(kConnectTimeout);
    }
    // After the server went away, look for it again now and then: when it is back the
    // device list may have changed.
    reconnectTimer_.setInterval(2000);
    connect(&reconnectTimer_, &QTimer::timeout, this, &PulseAudioDevices::reconnectIfGone);
    reconnectTimer_.start();
}

// Under the lock, both hooks that reach this object from the event thread are cleared, so neither
// runs against a destroyed object.
PulseAudioDevices::~PulseAudioDevices()
{
    PulseConnection::Lock lock(connection_);
    connection_.onConnected = nullptr;
    if (connection_.context())
        pa_context_set_subscribe_callback(connection_.context(), nullptr, nullptr);
}

// Either test is enough: ("internal", nullptr) and ("webcam", "pci") are built in, while (nullptr,
// "usb") is not.
bool PulseAudioDevices::isBuiltIn(const char *formFactor, const char *bus)
{
    return equals(formFactor, "internal") || equals(bus, "pci") || equals(bus, "platform");
}

void PulseAudioDevices::subscribe()
{
    // On the event thread, with the lock held.
    pa_context_set_subscribe_callback(
        connection_.context(),
        [](pa_context *, pa_subscription_event_type_t event, std::uint32_t, void *data) {
            // The event packs a facility and a type. Only sources being added or removed pass, so
            // other changes to a source do not emit anything.
            const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            if (facility != PA_SUBSCRIPTION_EVENT_SOURCE
                || (type != PA_SUBSCRIPTION_EVENT_NEW && type != PA_SUBSCRIPTION_EVENT_REMOVE))
                return;
            auto *self = static_cast<PulseAudioDevices *>(data);
            // The callback runs on the event thread; the queued call with self as context emits
            // devicesChanged on the object's own thread, and Qt drops it if the object is already
            // gone.
            QMetaObject::invokeMethod(
                self, [self] { emit self->devicesChanged(); }, Qt::QueuedConnection);
        },
        this);
    // Nothing waits for the subscription to be acknowledged, so the operation is released at once.
    if (pa_operation *operation
        = pa_context_subscribe(connection_.context(), PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
        pa_operation_unref(operation);
}

void PulseAudioDevices::reconnectIfGone()
{
    bool cameBack = false;
    {
        PulseConnection::Lock lock(connection_);
        if (connection_.isConnected()) {
            wasConnected_ = true;
            return;
        }
        cameBack = connection_.ensureConnected(std::chrono::milliseconds(300));
        wasConnected_ = cameBack;
    }
    // Emitted after the lock is released, so connected slots run without it held.
    if (cameBack)
        emit devicesChanged();
}

AudioDevices::Listing PulseAudioDevices::inputDevices()
{
    PulseConnection::Lock lock(connection_);
    int error = 0;
    if (!connection_.ensureConnected(kConnectTimeout, &error))
        return { false, error, {} };
    struct Query {
        PulseConnection *connection;
        bool done = false;
        bool failed = false;
        std::vector<AudioInputDevice> devices;
    } query { &connection_ };
    pa_operation *operation = pa_context_get_source_info_list(
        connection_.context(),
        [](pa_context *, const pa_source_info *info, int eol, void *data) {
            auto *q = static_cast<Query *>(data);
            if (eol) {
                q->failed = eol < 0;
                q->done = true;
                q->connection->signal();
                return;
            }
            // Monitors of sinks, sources without channels and sources lacking a name or
            // description are not listed.
            if (!info || info->monitor_of_sink != PA_INVALID_INDEX || info->sample_spec.channels == 0
                || !info->name || !info->description)
                return;
            AudioInputDevice device;
            device.id = info->index;
            device.uid = QString::fromUtf8(info->name);
            device.name = QString::fromUtf8(info->description);
            device.isBuiltIn = isBuiltIn(pa_proplist_gets(info->proplist, PA_PROP_DEVICE_FORM_FACTOR),
                pa_proplist_gets(info->proplist, PA_PROP_DEVICE_BUS));
            q->devices.push_back(std::move(device));
        },
        &query);
    // An operation that could not start takes its error from the context; one that started but
    // never finished reports PA_ERR_TIMEOUT.
    if (!await(connection_, operation, query.done))
        return { false, operation ? PA_ERR_TIMEOUT : pa_context_errno(connection_.context()), {} };
    // An error part-way through the list discards the devices already collected.
    if (query.failed)
        return { false, pa_context_errno(connection_.context()), {} };
    return { true, 0, std::move(query.devices) };
}

std::optional<std::uint32_t> PulseAudioDevices::defaultInputDevice()
{
    PulseConnection::Lock lock(connection_);
    if (!connection_.ensureConnected(kConnectTimeout))
        return std::nullopt;
    struct Server {
        PulseConnection *connection;
        bool done = false;
        std::string defaultSource;
    } server { &connection_ };
    // Two steps: the server info names the default source, then that source is looked up by name
    // to get its index.
    pa_operation *operation = pa_context_get_server_info(
        connection_.context(),
        [](pa_context *, const pa_server_info *info, void *data) {
            auto *s = static_cast<Server *>(data);
            // This callback has no eol and runs once, so it always marks done, even without a
            // default source.
            if (info && info->default_source_name)
                s->defaultSource = info->default_source_name;
            s->done = true;
            s->connection->signal();
        },
        &server);
    if (!await(connection_, operation, server.done) || server.defaultSource.empty())
        return std::nullopt;
    SourceQuery source { &connection_ };
    operation = pa_context_get_source_info_by_name(
        connection_.context(), server.defaultSource.c_str(), &onSourceInfo, &source);
    if (!await(connection_, operation, source.done) || source.failed)
        return std::nullopt;
    return source.index;
}

std::int32_t PulseAudioDevices::setDefaultInputDevice(std::uint32_t id)
{
    PulseConnection::Lock lock(connection_);
    int error = 0;
    if (!connection_.ensureConnected(kConnectTimeout, &error))
        return error;
    // Looking up by index both checks that the id exists and yields the name that
    // pa_context_set_default_source needs.
    SourceQuery source { &connection_ };
    pa_operation *operation
        = pa_context_get_source_info_by_index(connection_.context(), id, &onSourceInfo, &source);
    if (!await(connection_, operation, source.done))
        return PA_ERR_TIMEOUT;
    if (source.failed || !source.index)
        return PA_ERR_NOENTITY;
    struct Set {
        PulseConnection *connection;
        bool done = false;
        bool succeeded = false;
    } set { &connection_ };
    operation = pa_context_set_default_source(
        connection_.context(), source.name.c_str(),
        [](pa_context *, int success, void *data) {
            auto *s = static_cast<Set *>(data);
            s->succeeded = success != 0;
            s->done = true;
            s->connection->signal();
        },
        &set);
    if (!await(connection_, operation, set.done))
        return PA_ERR_TIMEOUT;
    // 0 on success, otherwise a libpulse error code; timeouts report PA_ERR_TIMEOUT and an unknown
    // id reports PA_ERR_NOENTITY.
    return set.succeeded ? 0 : pa_context_errno(connection_.context());
}

} // namespace pallex
