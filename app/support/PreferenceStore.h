// SPDX-License-Identifier: MIT
#pragma once

#include "app/support/PreferenceKeys.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <filesystem>
#include <optional>

namespace pallex {

// The application's preference domain: typed values under string keys, kept in one
// JSON file ($XDG_CONFIG_HOME/com.northquill.pallex/preferences.json):
//   { "hotkeyCode": 49, "isModifierOnlyHotkey": false, "selectedMicUID": "builtin_auto",
//     "transcriptHistory": {"data": "<base64>"} }
// An absent key reads as the caller's default, which is not written back. Every set
// rewrites the file atomically (temporary file, fsync, rename), so a crash leaves the
// old or the new file, never a mix. A value of another type than the one asked for
// reads as the default. A file that cannot be parsed is moved aside, never deleted,
// and the store starts from defaults; a file that cannot be written keeps the values
// in memory and is tried again at the next set. Each problem is logged once.
class PreferenceStore : public QObject {
    Q_OBJECT
public:
    // The store of the running application, at its default path (created on first use).
    static PreferenceStore &standard();
    // $XDG_CONFIG_HOME (or ~/.config) / "com.northquill.pallex" / "preferences.json".
    static std::filesystem::path defaultPath();

    explicit PreferenceStore(std::filesystem::path file, QObject *parent = nullptr);

    const std::filesystem::path &path() const { return path_; }

    bool contains(std::string_view key) const;
    std::int64_t integer(std::string_view key, std::int64_t fallback) const;
    bool boolean(std::string_view key, bool fallback) const;
    QString string(std::string_view key, const QString &fallback) const;
    // The bytes stored under the key; empty when absent or not data.
    std::optional<QByteArray> data(std::string_view key) const;

    // The value with the table's default for keys of the table.
    std::int64_t integer(std::string_view key) const;
    bool boolean(std::string_view key) const;
    QString string(std::string_view key) const;

    void setInteger(std::string_view key, std::int64_t value);
    void setBool(std::string_view key, bool value);
    void setString(std::string_view key, const QString &value);
    void setData(std::string_view key, const QByteArray &value);
    void remove(std::string_view key);

    // Removes the keys of earlier versions (one write, only when any was present).
    void removeObsoleteKeys();

    // False after a write failed (values are then only in memory).
    bool lastWriteSucceeded() const { return lastWriteOk_; }

signals:
    // After a key was written or removed.
    void valueChanged(const QString &key);

private:
    void load();
    void set(std::string_view key, const QJsonValue &value);
    bool save();

    std::filesystem::path path_;
    QJsonObject values_;
    bool lastWriteOk_ = true;
    bool reportedWriteFailure_ = false;
};

} // namespace pallex
