// SPDX-License-Identifier: MIT
#include "app/support/PreferenceStore.h"
#include "app/support/Log.h"
#include "support/TempDir.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pallex;
using pallex::test::TempDir;

namespace {

// For as long as this object lives, every log line is collected in lines. The destructor clears
// the sink so the lambda never runs with a dangling this.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture()
    {
        Log::setSink([this](Log::Channel, const std::string &line) { lines.push_back(line); });
    }
    ~LogCapture() { Log::setSink({}); }
};

// The file is read raw and parsed as JSON. Unparsable text gives an empty object, so contains
// checks on it read false instead of failing.
QJsonObject fileObject(const std::filesystem::path &path)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(pallex::test::readFile(path))).object();
}

} // namespace

// A fresh store answers every key from built-in defaults. data answers with a value that tests
// false when nothing is stored. Reading never creates the file.
TEST(PreferenceStoreTest, FreshStoreReadsEveryDefaultAndWritesNothing)
{
    TempDir dir;
    PreferenceStore store(dir / "preferences.json");
    EXPECT_EQ(store.integer(PreferenceKeys::hotkeyCode), 0);
    EXPECT_EQ(store.integer(PreferenceKeys::hotkeyModifierRaw), 0x80000);
    EXPECT_EQ(store.integer(PreferenceKeys::hotkeyDeviceFlags), 0x40);
    EXPECT_TRUE(store.boolean(PreferenceKeys::isModifierOnlyHotkey));
    EXPECT_EQ(store.integer(PreferenceKeys::totalWordsTranscribed), 0);
    EXPECT_EQ(store.string(PreferenceKeys::selectedMicUID), QStringLiteral("builtin_auto"));
    EXPECT_FALSE(store.data(PreferenceKeys::transcriptHistory));
    // contains reports only stored keys: hasLaunchedBefore is absent even though boolean reads its
    // default, false.
    EXPECT_FALSE(store.contains(PreferenceKeys::hasLaunchedBefore));
    EXPECT_FALSE(store.boolean(PreferenceKeys::hasLaunchedBefore));
    EXPECT_TRUE(store.boolean(PreferenceKeys::soundEffectsEnabled));
    EXPECT_FALSE(store.data(PreferenceKeys::vocabularyExact));
    EXPECT_FALSE(std::filesystem::exists(dir / "preferences.json"));
}

// The folder "sub" does not exist yet, so the first set must create the missing parent.
TEST(PreferenceStoreTest, ValuesAreStoredAtOnceAndSurviveAReload)
{
    TempDir dir;
    const auto path = dir / "sub" / "preferences.json";
    // The explicit length of 10 keeps the leading NUL byte and the 0xff byte, so the round trip
    // below proves that binary data survives.
    const QByteArray bytes("\x00\x01\xffhistory", 10);
    {
        PreferenceStore store(path);
        // valueChanged fires once per set, and its first argument is the key's name as a string.
        QSignalSpy changed(&store, &PreferenceStore::valueChanged);
        store.setInteger(PreferenceKeys::hotkeyCode, 49);
        store.setBool(PreferenceKeys::isModifierOnlyHotkey, false);
        store.setString(PreferenceKeys::selectedMicUID, QStringLiteral("usb-mic"));
        store.setData(PreferenceKeys::transcriptHistory, bytes);
        EXPECT_EQ(changed.count(), 4);
        EXPECT_EQ(changed.at(0).at(0).toString(), QStringLiteral("hotkeyCode"));
        // Written at once: the file already has every value.
        EXPECT_EQ(fileObject(path).value("hotkeyCode").toInt(), 49);
    }
    PreferenceStore reloaded(path);
    EXPECT_EQ(reloaded.integer(PreferenceKeys::hotkeyCode), 49);
    EXPECT_FALSE(reloaded.boolean(PreferenceKeys::isModifierOnlyHotkey));
    EXPECT_EQ(reloaded.string(PreferenceKeys::selectedMicUID), QStringLiteral("usb-mic"));
    EXPECT_EQ(reloaded.data(PreferenceKeys::transcriptHistory), bytes);
    // The file ends up with mode 0600, readable and writable by its owner only.
    struct stat st { };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each stored value has the wrong JSON type: "49" is a string, 0 is not a bool, 7 is not a string,
// and 1.5 is not an integer. Data values must be an object with a base64 "data" field, so a bare
// string and invalid base64 both read as absent. Every mismatch reads as the default, while the
// correctly typed soundEffectsEnabled false still reads as stored.
TEST(PreferenceStoreTest, ValuesOfTheWrongTypeReadAsTheDefault)
{
    TempDir dir;
    pallex::test::writeFile(dir / "preferences.json", R"({
        "hotkeyCode": "49", "isModifierOnlyHotkey": 0, "selectedMicUID": 7,
        "hotkeyModifierRaw": 1.5, "transcriptHistory": "not wrapped",
        "vocabulary_exact": {"data": "***not base64***"}, "soundEffectsEnabled": false })");
    PreferenceStore store(dir / "preferences.json");
    EXPECT_EQ(store.integer(PreferenceKeys::hotkeyCode), 0);
    EXPECT_TRUE(store.boolean(PreferenceKeys::isModifierOnlyHotkey));
    EXPECT_EQ(store.string(PreferenceKeys::selectedMicUID), QStringLiteral("builtin_auto"));
    EXPECT_EQ(store.integer(PreferenceKeys::hotkeyModifierRaw), 0x80000);
    EXPECT_FALSE(store.data(PreferenceKeys::transcriptHistory));
    EXPECT_FALSE(store.data(PreferenceKeys::vocabularyExact));
    EXPECT_FALSE(store.boolean(PreferenceKeys::soundEffectsEnabled));
}

// removeObsoleteKeys drops the five listed keys from the file at once, and keeps keys it does not
// know, such as "custom".
TEST(PreferenceStoreTest, ObsoleteKeysAreRemovedAndTheRestKept)
{
    TempDir dir;
    pallex::test::writeFile(dir / "preferences.json", R"({
        "autoPaste": true, "enableVocabularyCorrections": true, "selectedLanguage": "en",
        "geminiApiKey": "secret", "enablePostProcessing": false, "hotkeyCode": 49, "custom": 1 })");
    PreferenceStore store(dir / "preferences.json");
    store.removeObsoleteKeys();
    const QJsonObject onDisk = fileObject(dir / "preferences.json");
    // QJsonObject::keys returns keys in sorted order, which is why "custom" comes first.
    EXPECT_EQ(onDisk.keys(), (QStringList { "custom", "hotkeyCode" }));
    EXPECT_EQ(store.integer(PreferenceKeys::hotkeyCode), 49);
}

// A truncated JSON file is renamed to "preferences.json.damaged-" plus a suffix with its bytes
// unchanged. The store then starts from defaults, and exactly one log line says where the file
// went. After that, a set writes a new file at the original path, and a new store reads it.
TEST(PreferenceStoreTest, DamagedFileIsMovedAsideAndReportedOnce)
{
    TempDir dir;
    const auto path = dir / "preferences.json";
    pallex::test::writeFile(path, "{\"hotkeyCode\": 49,");
    LogCapture log;
    PreferenceStore store(path);
    EXPECT_EQ(store.integer(PreferenceKeys::hotkeyCode), 0);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("moved it to"), std::string::npos);

    int damaged = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        // rfind from position 0 works as a prefix test.
        if (entry.path().filename().string().rfind("preferences.json.damaged-", 0) == 0) {
            ++damaged;
            EXPECT_EQ(pallex::test::readFile(entry.path()), "{\"hotkeyCode\": 49,");
        }
    }
    EXPECT_EQ(damaged, 1);
    store.setInteger(PreferenceKeys::hotkeyCode, 12);
    EXPECT_EQ(PreferenceStore(path).integer(PreferenceKeys::hotkeyCode), 12);
}

// The folder can be read and entered but not written, so the file cannot be created; root ignores
// these bits, hence the skip. Two failing sets leave the values in memory, and lastWriteSucceeded
// is false. Only one line is logged.
TEST(PreferenceStoreTest, UnwritableFolderKeepsValuesInMemoryAndLogsOnce)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    TempDir dir;
    std::filesystem::create_directories(dir / "ro");
    std::filesystem::permissions(
        dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    LogCapture log;
    PreferenceStore store(dir / "ro" / "preferences.json");
    store.setInteger(PreferenceKeys::hotkeyCode, 5);
    store.setInteger(PreferenceKeys::hotkeyCode, 6);
    EXPECT_FALSE(store.lastWriteSucceeded());
    EXPECT_EQ(store.integer(PreferenceKeys::hotkeyCode), 6);
    EXPECT_EQ(log.lines.size(), 1u);
}

// Setting two different keys here still yields a single log line, so the once-only rule is not per
// key.
TEST(PreferenceStoreTest, UnwritableFileKeepsValuesInMemoryAndLogsOnce)
{
    // A path whose parent is a regular file can never be written, even by root.
    TempDir dir;
    pallex::test::writeFile(dir / "blocker", "x");
    LogCapture log;
    PreferenceStore store(dir / "blocker" / "preferences.json");
    store.setInteger(PreferenceKeys::hotkeyCode, 5);
    store.setBool(PreferenceKeys::hasLaunchedBefore, true);
    EXPECT_FALSE(store.lastWriteSucceeded());
    EXPECT_EQ(store.integer(PreferenceKeys::hotkeyCode), 5);
    EXPECT_TRUE(store.boolean(PreferenceKeys::hasLaunchedBefore));
    EXPECT_EQ(log.lines.size(), 1u);
}

// Seeding writes selectedMicUID "start". Each round forks a child that endlessly rewrites a
// counter and a 256 KiB blob, then kills it after 20, 27, 34, 41 and 48 ms. After every kill, the
// file must still parse with "start" and a history that is either absent or complete. The note
// below about leftover temporary files fits writes that replace the file whole.
TEST(PreferenceStoreTest, KillingAWriterAtAnyMomentLeavesAReadableFile)
{
    TempDir dir;
    const auto path = dir / "preferences.json";
    {
        PreferenceStore seed(path);
        seed.setString(PreferenceKeys::selectedMicUID, QStringLiteral("start"));
    }
    // A child rewrites the store in a tight loop with a large value; it is killed at
    // several moments. After each kill the file must parse and hold one whole value.
    const QByteArray big(256 * 1024, 'h');
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child's loop never ends, so only SIGKILL stops it and the child never returns into
        // the test framework.
        if (child == 0) {
            PreferenceStore store(path);
            for (qint64 i = 0;; ++i) {
                store.setInteger(PreferenceKeys::totalWordsTranscribed, i);
                store.setData(PreferenceKeys::transcriptHistory, big);
            }
        }
        ::usleep(20000 + round * 7000);
        ::kill(child, SIGKILL);
        // status is only filled in to reap the child; its value is not checked.
        int status = 0;
        ::waitpid(child, &status, 0);
        PreferenceStore check(path);
        EXPECT_EQ(check.string(PreferenceKeys::selectedMicUID), QStringLiteral("start"));
        const auto history = check.data(PreferenceKeys::transcriptHistory);
        // The kill may land before any history write completes, so absence is accepted, but a
        // partial blob is not.
        if (history) {
            EXPECT_EQ(*history, big);
        }
    }
    // Temporary files of killed writers may remain; the next start removes them.
    EXPECT_TRUE(std::filesystem::exists(path));
    // Opening a store at start removes the leftover temporary files, leaving preferences.json as
    // the only entry.
    PreferenceStore next(path);
    EXPECT_EQ(next.string(PreferenceKeys::selectedMicUID), QStringLiteral("start"));
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string> { "preferences.json" });
}

// Only files named the store's file name plus a dot and exactly six letters or digits are deleted,
// including the literal "XXXXXX". A "damaged-" copy, ".bak", a seven-character suffix and another
// base name are all kept.
TEST(PreferenceStoreTest, OnlyTheTemporaryFilesOfInterruptedWritesAreRemovedAtStart)
{
    TempDir dir;
    const auto path = dir / "preferences.json";
    pallex::test::writeFile(path, "{\"hotkeyCode\": 7}");
    const char *stale[] = { "preferences.json.a1B2c3", "preferences.json.XXXXXX" };
    const char *kept[] = { "preferences.json.damaged-20260101-000000", "preferences.json.bak",
        "preferences.json.a1B2c3d", "other.json.a1B2c3" };
    for (const char *name : stale)
        pallex::test::writeFile(dir / name, "{");
    for (const char *name : kept)
        pallex::test::writeFile(dir / name, "{");
    PreferenceStore store(path);
    EXPECT_EQ(store.integer(PreferenceKeys::hotkeyCode), 7);
    for (const char *name : stale)
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const char *name : kept)
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
}

// In both cases the existing path cannot be read. The store logs "could not be read" once, keeps
// later sets in memory, and never writes, replaces or moves aside what is there.
// lastWriteSucceeded stays false.
TEST(PreferenceStoreTest, AFileThatCannotBeReadIsNeverReplaced)
{
    // A folder in the file's place reads with an I/O error (EISDIR), even for root; a
    // file without read permission only for other users.
    struct Case {
        const char *name;
        bool folder;
    };
    for (const Case &c : { Case { "folder in its place", true }, Case { "no read permission", false } }) {
        SCOPED_TRACE(c.name);
        // Root bypasses permission bits, so this case cannot fail to read for root.
        if (!c.folder && ::geteuid() == 0)
            continue; // root reads every file
        TempDir dir;
        const auto path = dir / "preferences.json";
        if (c.folder) {
            std::filesystem::create_directory(path);
            pallex::test::writeFile(path / "inside", "kept");
        } else {
            pallex::test::writeFile(path, "{\"hotkeyCode\": 7}");
            // Only owner_write is left, so even the owner cannot read the file.
            std::filesystem::permissions(path, std::filesystem::perms::owner_write);
        }
        LogCapture log;
        PreferenceStore store(path);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find("could not be read"), std::string::npos) << log.lines[0];
        store.setInteger(PreferenceKeys::hotkeyCode, 12);
        store.setBool(PreferenceKeys::hasLaunchedBefore, true);
        EXPECT_EQ(store.integer(PreferenceKeys::hotkeyCode), 12);
        EXPECT_FALSE(store.lastWriteSucceeded());
        EXPECT_EQ(log.lines.size(), 1u);

        // Left exactly as it was, and nothing moved aside.
        if (c.folder) {
            EXPECT_EQ(pallex::test::readFile(path / "inside"), "kept");
        } else {
            // Read permission is restored only so that the test can compare the contents.
            std::filesystem::permissions(
                path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            EXPECT_EQ(pallex::test::readFile(path), "{\"hotkeyCode\": 7}");
        }
        // A single entry shows that no damaged copy or temporary file was left beside the
        // original.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir.path()))
            ++entries;
        EXPECT_EQ(entries, 1u);
    }
}

// While a WriteBatch lives, sets update memory and emit valueChanged at once, but the file is
// written only on commit or when the batch is destroyed. A nested batch ending does not write;
// only the outer one does. A second commit is a no-op.
TEST(PreferenceStoreTest, ABatchWritesItsSetsOnceAtTheEnd)
{
    TempDir dir;
    const auto path = dir / "preferences.json";
    PreferenceStore store(path);
    // This set comes before the spy and the batch, so the file already exists with hotkeyCode 1,
    // and the spy counts only the two sets made inside the batch.
    store.setInteger(PreferenceKeys::hotkeyCode, 1);
    QSignalSpy changed(&store, &PreferenceStore::valueChanged);
    {
        PreferenceStore::WriteBatch batch(store);
        store.setInteger(PreferenceKeys::totalWordsTranscribed, 5);
        {
            // The inner batch ends without touching the file, as the checks below confirm.
            PreferenceStore::WriteBatch inner(store);
            store.setData(PreferenceKeys::transcriptHistory, QByteArray("h"));
        }
        // Values and signals at once, the file still as before.
        EXPECT_EQ(store.integer(PreferenceKeys::totalWordsTranscribed), 5);
        EXPECT_EQ(changed.count(), 2);
        EXPECT_FALSE(fileObject(path).contains("totalWordsTranscribed"));
        EXPECT_FALSE(fileObject(path).contains("transcriptHistory"));
        batch.commit();
        EXPECT_EQ(fileObject(path).value("totalWordsTranscribed").toInt(), 5);
        EXPECT_TRUE(fileObject(path).contains("transcriptHistory"));
        batch.commit(); // once only
    }
    // Going out of scope commits too.
    {
        PreferenceStore::WriteBatch batch(store);
        store.setInteger(PreferenceKeys::hotkeyCode, 2);
        // Inside the batch the file still holds 1; the write happens when the batch is destroyed.
        EXPECT_EQ(fileObject(path).value("hotkeyCode").toInt(), 1);
    }
    EXPECT_EQ(fileObject(path).value("hotkeyCode").toInt(), 2);
}
