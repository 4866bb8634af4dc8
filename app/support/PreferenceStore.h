// SPDX-License-Identifier: MIT
#pragma once

#include "app/support/PreferenceKeys.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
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
// and the store starts from defaults; a file that exists but cannot be read
// (permissions, an I/O error) is left as it is and never replaced: the values then live
// in memory only. A file that cannot be written keeps the values in memory and is tried
// again at the next set. Each problem is logged once. Temporary files that an
// interrupted write left beside the file are removed when the store opens.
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

    // False after a write failed or was withheld (values are then only in memory).
    bool lastWriteSucceeded() const { return lastWriteOk_; }

    // Holds back the file writes of the sets made while it is active: values and signals
    // change at once, and one write at commit() (or at destruction) stores them all.
    // Batches nest; the outermost one writes.
    class WriteBatch {
    public:
        explicit WriteBatch(PreferenceStore &store);
        WriteBatch(WriteBatch &&other) noexcept;
        WriteBatch(const WriteBatch &) = delete;
        WriteBatch &operator=(const WriteBatch &) = delete;
        WriteBatch &operator=(WriteBatch &&) = delete;
        ~WriteBatch();
        void commit();

    private:
        QPointer<PreferenceStore> store_;
    };

signals:
    // After a key was written or removed.
    void valueChanged(const QString &key);

private:
    void load();
    void set(std::string_view key, const QJsonValue &value);
    bool save();
    void removeStaleTemporaryFiles() const;

    std::filesystem::path path_;
    QJsonObject values_;
    bool lastWriteOk_ = true;
    bool reportedWriteFailure_ = false;
    // The file exists but could not be read: it is never written over.
    bool fileUnreadable_ = false;
    int batchDepth_ = 0;
    bool savePending_ = false;
};

} // namespace pallex
