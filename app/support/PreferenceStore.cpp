// SPDX-License-Identifier: MIT
#include "app/support/PreferenceStore.h"

#include "app/support/Log.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace pallex {

namespace {

constexpr const char *dataMember = "data";

QString qkey(std::string_view key)
{
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

// Writes bytes to path through a temporary file in the same folder: write, fsync,
// rename, then fsync the folder so the rename itself is durable.
bool writeAtomically(const std::filesystem::path &path, const QByteArray &bytes, std::string &error)
{
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::string temp = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::fchmod(fd, 0600);
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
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
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        error = std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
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
    static PreferenceStore *store = new PreferenceStore(defaultPath());
    return *store;
}

std::filesystem::path PreferenceStore::defaultPath()
{
    std::filesystem::path base;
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
    load();
}

void PreferenceStore::load()
{
    std::ifstream in(path_, std::ios::binary);
    if (!in)
        return; // no file yet: every key reads as its default
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();

    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &parseError);
    if (parseError.error == QJsonParseError::NoError && document.isObject()) {
        values_ = document.object();
        return;
    }

    // Keep the damaged file for the user; start from defaults.
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    std::filesystem::path aside = path_;
    aside += ".damaged-" + stamp.toStdString();
    for (int n = 1; std::filesystem::exists(aside); ++n) {
        aside = path_;
        aside += ".damaged-" + stamp.toStdString() + "-" + std::to_string(n);
    }
    std::error_code ec;
    std::filesystem::rename(path_, aside, ec);
    if (ec)
        Log::system("[Pallex] Preferences file %@ could not be read and could not be moved aside (%@); "
                    "using defaults",
            path_.string(), ec.message());
    else
        Log::system("[Pallex] Preferences file could not be read; moved it to %@ and started from defaults",
            aside.string());
}

bool PreferenceStore::contains(std::string_view key) const
{
    return values_.contains(qkey(key));
}

std::int64_t PreferenceStore::integer(std::string_view key, std::int64_t fallback) const
{
    const QJsonValue value = values_.value(qkey(key));
    if (!value.isDouble())
        return fallback;
    const double d = value.toDouble();
    // Only whole numbers are integers.
    if (d != static_cast<double>(static_cast<std::int64_t>(d)))
        return fallback;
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

void PreferenceStore::remove(std::string_view key)
{
    if (!values_.contains(qkey(key)))
        return;
    values_.remove(qkey(key));
    save();
    emit valueChanged(qkey(key));
}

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

void PreferenceStore::set(std::string_view key, const QJsonValue &value)
{
    values_.insert(qkey(key), value);
    save();
    emit valueChanged(qkey(key));
}

bool PreferenceStore::save()
{
    std::string error;
    const QByteArray bytes = QJsonDocument(values_).toJson(QJsonDocument::Indented);
    lastWriteOk_ = writeAtomically(path_, bytes, error);
    if (!lastWriteOk_ && !reportedWriteFailure_) {
        reportedWriteFailure_ = true;
        Log::system("[Pallex] Could not save preferences to %@: %@ (changes are kept until the next save)",
            path_.string(), error);
    }
    if (lastWriteOk_)
        reportedWriteFailure_ = false;
    return lastWriteOk_;
}

} // namespace pallex
