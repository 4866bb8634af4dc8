// SPDX-License-Identifier: MIT
#include "app/support/PreferenceStore.h"

#include "app/support/Log.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace pallex {

namespace {

// Byte values are stored as a JSON object whose single member of this name holds the bytes in
// Base64.
constexpr const char *dataMember = "data";

QString qkey(std::string_view key)
{
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

// The template of the temporary files beside `path`: its name + "." + six characters.
constexpr int temporarySuffixLength = 6;

// Reads the whole file. Empty when there is none; an error text when it exists but
// cannot be read.
struct FileRead {
    // exists is false only when open failed with ENOENT or ENOTDIR. Any other failure, for example
    // EACCES, counts as an existing file with an error text, and load then leaves that file alone.
    bool exists = false;
    std::string bytes;
    std::string error;
};

FileRead readFile(const std::filesystem::path &path)
{
    FileRead read;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        read.exists = errno != ENOENT && errno != ENOTDIR;
        read.error = std::strerror(errno);
        return read;
    }
    read.exists = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried. Data arrives in 64 KiB chunks until read
        // returns 0.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            read.error = std::strerror(errno);
            break;
        }
        if (n == 0)
            break;
        read.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return read;
}

// Writes bytes to path through a temporary file in the same folder: write, fsync,
// rename, then fsync the folder so the rename itself is durable.
bool writeAtomically(const std::filesystem::path &path, const QByteArray &bytes, std::string &error)
{
    std::error_code ec;
    // A failure here is ignored; mkstemp then fails and reports the error.
    std::filesystem::create_directories(path.parent_path(), ec);
    // The six X characters of the template match temporarySuffixLength, so
    // removeStaleTemporaryFiles recognises the leftovers.
    std::string temp = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::fchmod(fd, 0600);
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    // A partial write advances the pointer, and the loop writes the rest.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        p += n;
        left -= n;
    }
    // fsync runs before the rename so the renamed file already has its contents on disk. On any
    // failure the temporary file is unlinked and the target is untouched.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        error = std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // Renaming within one folder replaces the target in a single step, so readers see either the
    // old file or the new one.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // A failure to open or sync the folder is not reported; the write still counts as done.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace

PreferenceStore &PreferenceStore::standard()
{
    // The store is allocated on the heap and never deleted, so calls made during exit still find
    // it.
    static PreferenceStore *store = new PreferenceStore(defaultPath());
    return *store;
}

std::filesystem::path PreferenceStore::defaultPath()
{
    std::filesystem::path base;
    // XDG_CONFIG_HOME is used when it is set and non-empty, otherwise $HOME/.config, otherwise the
    // temporary folder. For example, HOME=/home/u with no XDG_CONFIG_HOME gives
    // /home/u/.config/com.northquill.pallex/preferences.json.
    if (const char *config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        base = config;
    else if (const char *home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".config";
    else
        base = std::filesystem::temp_directory_path();
    return base / "com.northquill.pallex" / "preferences.json";
}

PreferenceStore::PreferenceStore(std::filesystem::path file, QObject *parent)
    : QObject(parent)
    , path_(std::move(file))
{
    // The file is read synchronously, so values are available as soon as the constructor returns.
    load();
}

void PreferenceStore::load()
{
    removeStaleTemporaryFiles();
    const FileRead read = readFile(path_);
    if (!read.exists)
        return; // no file yet: every key reads as its default
    // fileUnreadable_ makes every later save refuse to write, so the unreadable file is never
    // replaced. Changes live only in memory.
    if (!read.error.empty()) {
        // Whatever it holds is still the user's: keep it, and work from memory.
        fileUnreadable_ = true;
        Log::system("[Pallex] Preferences file %s could not be read (%s); using defaults and leaving "
                    "the file as it is",
            path_.string(), read.error);
        return;
    }
    const std::string &text = read.bytes;

    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &parseError);
    // Only a top-level JSON object is accepted; an array or a scalar is treated like damaged text.
    if (parseError.error == QJsonParseError::NoError && document.isObject()) {
        values_ = document.object();
        return;
    }

    // Keep the damaged file for the user; start from defaults.
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // The damaged file gets the suffix ".damaged-" plus the UTC stamp. If that name is taken,
    // "-1", "-2" and so on are added until a free name is found.
    std::filesystem::path aside = path_;
    aside += ".damaged-" + stamp.toStdString();
    for (int n = 1; std::filesystem::exists(aside); ++n) {
        aside = path_;
        aside += ".damaged-" + stamp.toStdString() + "-" + std::to_string(n);
    }
    std::error_code ec;
    // values_ stays empty whether or not the move succeeds, so every key reads as its default.
    std::filesystem::rename(path_, aside, ec);
    if (ec)
        Log::system("[Pallex] Preferences file %s could not be read and could not be moved aside (%s); "
                    "using defaults",
            path_.string(), ec.message());
    else
        Log::system("[Pallex] Preferences file could not be read; moved it to %s and started from defaults",
            aside.string());
}

// Leftovers of a write that was interrupted between creating its temporary file and
// renaming it.
void PreferenceStore::removeStaleTemporaryFiles() const
{
    const std::string prefix = path_.filename().string() + ".";
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(path_.parent_path(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only names of exactly prefix plus six alphanumeric characters are removed. For example,
        // "preferences.json.a1B2c3" is removed, while a ".damaged-…" copy is kept because its
        // length differs and '-' is not alphanumeric. Only regular files are removed, and removal
        // errors are ignored.
        if (name.size() != prefix.size() + temporarySuffixLength || !name.starts_with(prefix))
            continue;
        const bool templateCharacters = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
            name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
        std::error_code typeError;
        if (templateCharacters && it->is_regular_file(typeError) && !typeError) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

bool PreferenceStore::contains(std::string_view key) const
{
    return values_.contains(qkey(key));
}

// A missing key or a non-number value gives the fallback.
std::int64_t PreferenceStore::integer(std::string_view key, std::int64_t fallback) const
{
    const QJsonValue value = values_.value(qkey(key));
    if (!value.isDouble())
        return fallback;
    const double d = value.toDouble();
    // Only whole numbers are integers.
    if (d != static_cast<double>(static_cast<std::int64_t>(d)))
        return fallback;
    // A stored 3.0 reads as 3, while 2.5 fails the whole-number check above and gives the
    // fallback.
    return static_cast<std::int64_t>(d);
}

bool PreferenceStore::boolean(std::string_view key, bool fallback) const
{
    const QJsonValue value = values_.value(qkey(key));
    return value.isBool() ? value.toBool() : fallback;
}

QString PreferenceStore::string(std::string_view key, const QString &fallback) const
{
    const QJsonValue value = values_.value(qkey(key));
    return value.isString() ? value.toString() : fallback;
}

// A missing key, a non-object value, a non-string member or invalid Base64 each give nullopt.
std::optional<QByteArray> PreferenceStore::data(std::string_view key) const
{
    const QJsonValue value = values_.value(qkey(key));
    if (!value.isObject())
        return std::nullopt;
    const QJsonValue encoded = value.toObject().value(QLatin1String(dataMember));
    if (!encoded.isString())
        return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(
        encoded.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

// Keys found in the table use its default; any other key falls back to 0, false or an empty
// string.
std::int64_t PreferenceStore::integer(std::string_view key) const
{
    const auto *entry = PreferenceKeys::find(key);
    return integer(key, entry ? entry->integerDefault : 0);
}

bool PreferenceStore::boolean(std::string_view key) const
{
    const auto *entry = PreferenceKeys::find(key);
    return boolean(key, entry ? entry->boolDefault : false);
}

QString PreferenceStore::string(std::string_view key) const
{
    const auto *entry = PreferenceKeys::find(key);
    return string(key, entry ? qkey(entry->stringDefault) : QString());
}

void PreferenceStore::setInteger(std::string_view key, std::int64_t value)
{
    set(key, QJsonValue(static_cast<qint64>(value)));
}

void PreferenceStore::setBool(std::string_view key, bool value)
{
    set(key, QJsonValue(value));
}

void PreferenceStore::setString(std::string_view key, const QString &value)
{
    set(key, QJsonValue(value));
}

void PreferenceStore::setData(std::string_view key, const QByteArray &value)
{
    QJsonObject wrapped;
    wrapped.insert(QLatin1String(dataMember), QString::fromLatin1(value.toBase64()));
    set(key, wrapped);
}

// Removing an absent key neither saves nor emits valueChanged.
void PreferenceStore::remove(std::string_view key)
{
    if (!values_.contains(qkey(key)))
        return;
    values_.remove(qkey(key));
    save();
    emit valueChanged(qkey(key));
}

// The file is written once, and only when at least one key was removed. No valueChanged is
// emitted.
void PreferenceStore::removeObsoleteKeys()
{
    bool changed = false;
    for (auto key : PreferenceKeys::obsolete) {
        if (values_.contains(qkey(key))) {
            values_.remove(qkey(key));
            changed = true;
        }
    }
    if (changed)
        save();
}

// Every set saves and emits valueChanged, even when the value is unchanged.
void PreferenceStore::set(std::string_view key, const QJsonValue &value)
{
    values_.insert(qkey(key), value);
    save();
    emit valueChanged(qkey(key));
}

bool PreferenceStore::save()
{
    // Inside a batch nothing is written; the save is only marked pending and reported as done.
    if (batchDepth_ > 0) {
        savePending_ = true;
        return true;
    }
    if (fileUnreadable_) {
        lastWriteOk_ = false;
        return false;
    }
    std::string error;
    const QByteArray bytes = QJsonDocument(values_).toJson(QJsonDocument::Indented);
    lastWriteOk_ = writeAtomically(path_, bytes, error);
    // A failure is logged only once until a later successful write resets reportedWriteFailure_.
    if (!lastWriteOk_ && !reportedWriteFailure_) {
        reportedWriteFailure_ = true;
        Log::system("[Pallex] Could not save preferences to %s: %s (changes are kept until the next save)",
            path_.string(), error);
    }
    if (lastWriteOk_)
        reportedWriteFailure_ = false;
    return lastWriteOk_;
}

PreferenceStore::WriteBatch::WriteBatch(PreferenceStore &store)
    : store_(&store)
{
    // Batches nest, and each one raises the depth. Only the commit that brings the depth back to
    // zero writes.
    ++store.batchDepth_;
}

PreferenceStore::WriteBatch::WriteBatch(WriteBatch &&other) noexcept
    : store_(other.store_)
{
    // A moved-from batch holds no store, so its destructor's commit does nothing.
    other.store_.clear();
}

PreferenceStore::WriteBatch::~WriteBatch()
{
    // Destroying a batch commits it; after an explicit commit this second call does nothing.
    commit();
}

void PreferenceStore::WriteBatch::commit()
{
    PreferenceStore *store = store_.data();
    // store_ is cleared first so each batch decrements the depth at most once. For example, with
    // two nested batches and one setInteger inside, the inner commit takes the depth from 2 to 1
    // and returns, and the outer one takes it to 0 and saves once. If the store was destroyed, the
    // null pointer makes this a no-op.
    store_.clear();
    if (!store || --store->batchDepth_ > 0 || !store->savePending_)
        return;
    store->savePending_ = false;
    store->save();
}

} // namespace pallex
