// SPDX-License-Identifier: MIT
#include "app/vocabulary/VocabularyService.h"
#include "app/support/PreferenceStore.h"
#include "support/TempDir.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <set>

using namespace pallex;
using pallex::test::TempDir;

namespace {

// Rules are stored as JSON bytes under the vocabularyExact key in a preferences file inside a
// temporary folder. seed writes raw bytes, so a test can store data that is malformed or not JSON
// at all.
struct Store {
    TempDir dir;
    PreferenceStore preferences { dir / "preferences.json" };

    void seed(const QByteArray &json) { preferences.setData(PreferenceKeys::vocabularyExact, json); }
    QByteArray bytes() const
    {
        // Gives an empty array when the key is absent.
        return preferences.data(PreferenceKeys::vocabularyExact).value_or(QByteArray());
    }
    QJsonObject stored() const { return QJsonDocument::fromJson(bytes()).object(); }
};

// Builds the expected rule map from UTF-8 literals; a repeated phrase keeps its last replacement.
QMap<QString, QString> rules(std::initializer_list<std::pair<const char *, const char *>> pairs)
{
    QMap<QString, QString> result;
    for (const auto &[from, to] : pairs)
        result.insert(QString::fromUtf8(from), QString::fromUtf8(to));
    return result;
}

} // namespace

// The comparison keys of all 68 legacy rules are distinct, so no two legacy rules fold to the same
// key.
TEST(VocabularyServiceTest, LegacyTableHoldsSixtyEightDistinctRules)
{
    const auto &legacy = VocabularyService::legacyDefaultReplacements();
    EXPECT_EQ(legacy.size(), 68u);
    std::set<QString> keys;
    for (const auto &[phrase, replacement] : legacy)
        keys.insert(VocabularyService::comparisonKey(phrase));
    EXPECT_EQ(keys.size(), 68u);
}

TEST(VocabularyServiceTest, PhrasesAreNormalisedAndFoldedForComparison)
{
    // normalizedPhrase trims the ends and collapses each inner whitespace run to one space;
    // whitespace alone yields an empty string.
    EXPECT_EQ(VocabularyService::normalizedPhrase(QStringLiteral("  Pie \t  Torch\n ")),
        QStringLiteral("Pie Torch"));
    EXPECT_EQ(VocabularyService::normalizedPhrase(QStringLiteral(" \n ")), QString());
    // comparisonKey also lowercases, strips accents and turns ß into ss.
    EXPECT_EQ(
        VocabularyService::comparisonKey(QStringLiteral(" CAFÉ  Crème ")), QStringLiteral("cafe creme"));
    EXPECT_EQ(VocabularyService::comparisonKey(QStringLiteral("Straße")), QStringLiteral("strasse"));
    // Decomposed input folds to the same key as the composed one.
    EXPECT_EQ(VocabularyService::comparisonKey(QStringLiteral("e\u0301t\u00E9")), QStringLiteral("ete"));
}

TEST(VocabularyServiceTest, LoadDropsUntouchedLegacyRulesAndRewritesOnlyWhenSomethingChanged)
{
    struct Case {
        const char *name;
        QByteArray stored;
        QMap<QString, QString> loaded;
        bool rewritten;
    };
    // "A  P I" folds to a legacy key and keeps its legacy replacement, so it is dropped and the
    // file rewritten. "a p i" with "Api" differs from the legacy rule and is kept, with no
    // rewrite. A phrase re-spelled by normalisation is also rewritten. Non-string values and bytes
    // that are not JSON load no rules and leave the stored bytes untouched.
    const Case cases[] = {
        { "untouched legacy rule", R"({"A  P I": "API", "hello": "world"})", rules({ { "hello", "world" } }),
            true },
        { "legacy phrase with another replacement", R"({"a p i": "Api"})", rules({ { "a p i", "Api" } }),
            false },
        { "legacy rule re-spaced", R"({"  Pie   Torch ": "PyTorch"})", {}, true },
        { "phrase re-spelled by normalisation", R"({"my   phrase": "X"})", rules({ { "my phrase", "X" } }),
            true },
        { "user rules only", R"({ "hello" : "world" })", rules({ { "hello", "world" } }), false },
        { "not an object of strings", R"({"hello": 1})", {}, false },
        { "not JSON", "\x01\x02", {}, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        store.seed(c.stored);
        VocabularyService service(store.preferences);
        EXPECT_EQ(service.customExactReplacements(), c.loaded);
        // A rewritten store is compared as a JSON object; otherwise the bytes must be
        // byte-for-byte what was seeded.
        if (c.rewritten) {
            QMap<QString, QString> onDisk;
            const QJsonObject object = store.stored();
            for (auto it = object.begin(); it != object.end(); ++it)
                onDisk.insert(it.key(), it.value().toString());
            EXPECT_EQ(onDisk, c.loaded);
        } else {
            EXPECT_EQ(store.bytes(), c.stored); // left exactly as it was
        }
    }
}

TEST(VocabularyServiceTest, EditsAreStoredAndMatchRulesByComparisonKey)
{
    Store store;
    VocabularyService service(store.preferences);
    QSignalSpy changed(&service, &VocabularyService::customExactReplacementsChanged);

    // Both sides are normalised, so this stores "Pie Torch" mapped to "PyTorch".
    service.setReplacement(QStringLiteral("  Pie   Torch "), QStringLiteral(" PyTorch \n"));
    service.setReplacement(QStringLiteral("GitHub"), QStringLiteral("GitHub"));
    // "github" has the same comparison key as "GitHub", and only "github" remains in the map. A
    // later rule therefore replaces the earlier entry, phrase spelling included.
    service.setReplacement(QStringLiteral("github"), QStringLiteral("GitHub"));
    service.setReplacement(QStringLiteral("Café"), QStringLiteral("coffee"));
    // A phrase or a replacement that is empty after normalisation adds no rule.
    service.setReplacement(QStringLiteral("   "), QStringLiteral("ignored"));
    service.setReplacement(QStringLiteral("ignored"), QStringLiteral(" \t "));
    EXPECT_EQ(service.customExactReplacements(),
        rules({ { "Pie Torch", "PyTorch" }, { "github", "GitHub" }, { "Café", "coffee" } }));
    EXPECT_EQ(store.stored(),
        QJsonObject({ { "Pie Torch", "PyTorch" }, { "github", "GitHub" }, { "Café", "coffee" } }));
    // At least, not exactly, four change signals are required.
    EXPECT_GE(changed.count(), 4);

    // Entries come sorted by id, which is the comparison key: cafe, github, pie torch.
    const std::vector<ExactReplacementEntry> entries = service.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0],
        (ExactReplacementEntry { QStringLiteral("cafe"), QStringLiteral("Café"), QStringLiteral("coffee") }));
    EXPECT_EQ(entries[1].id, QStringLiteral("github"));
    EXPECT_EQ(entries[2].id, QStringLiteral("pie torch"));

    // The phrase is matched by comparison key, so "CAFE" removes "Café". With false the removal
    // stays in memory only.
    service.removeReplacement(QStringLiteral("CAFE"), false);
    EXPECT_EQ(service.customExactReplacements().size(), 2);
    EXPECT_TRUE(store.stored().contains(QStringLiteral("Café"))); // not saved yet
    // Nothing matches here, yet passing true saves the earlier pending removal.
    service.removeReplacement(QStringLiteral("nothing like it"), true);
    EXPECT_FALSE(store.stored().contains(QStringLiteral("Café")));

    // Clearing empties both the rule map and the compiled rules, and writes "{}" to the store.
    service.removeAllReplacements();
    EXPECT_TRUE(service.customExactReplacements().isEmpty());
    EXPECT_TRUE(service.compiledReplacements().empty());
    EXPECT_EQ(store.bytes(), QByteArray("{}"));
    EXPECT_EQ(service.apply(QStringLiteral("github")), QStringLiteral("github"));
}

TEST(VocabularyServiceTest, RulesMatchWholeWordsLongestFirstAndInsertLiterally)
{
    Store store;
    store.seed(QJsonDocument(QJsonObject {
                                 { "new york", "NYC" },
                                 { "york", "Yorkshire" },
                                 { "a i", "A.I." }, // not the legacy "AI", so it is kept
                                 { "1+1", "two" },
                                 { "c#", "C sharp" },
                                 { "money", "$1 \\0 cash\\" },
                                 { "x y z", "p q" },
                                 { "q", "queue" },
                             })
                   .toJson());
    VocabularyService service(store.preferences);
    // All eight seeded rules survive loading and compile.
    ASSERT_EQ(service.compiledReplacements().size(), 8u);

    // Matching ignores case and accepts any whitespace run inside a phrase, as "A   I" and "a\nI"
    // show. "new york" wins over "york" because longer phrases come first. "ai" has no space, so
    // "a i" does not match it. "$1 \0" is inserted as literal text, not as a back-reference. "x y
    // z" becomes "p q", and the "q" rule then rewrites that output.
    const std::pair<const char *, const char *> cases[] = {
        { "New York is big", "NYC is big" },
        { "old york", "old Yorkshire" },
        { "A   I and a\nI", "A.I. and A.I." },
        { "ai and rain", "ai and rain" },
        { "is 1+1 two", "is two two" },
        { "a1+1", "a1+1" }, // no word boundary before the phrase
        { "use c# now", "use c# now" }, // no word boundary after "#"
        { "MONEY!", "$1 \\0 cash\\!" },
        { "x  Y z", "p queue" }, // an earlier rule's output is matched by a later one
        { "", "" },
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(service.apply(QString::fromUtf8(text)), QString::fromUtf8(expected)) << text;
}

// The whitespace-only phrase is listed as an empty key but is not compiled, so only "ok" takes
// part in apply.
TEST(VocabularyServiceTest, AStoredRuleWithoutWordsIsListedButNeverApplied)
{
    Store store;
    store.seed(R"({"   ": "everywhere", "ok": "fine"})");
    VocabularyService service(store.preferences);
    EXPECT_EQ(service.customExactReplacements(), rules({ { "", "everywhere" }, { "ok", "fine" } }));
    EXPECT_EQ(service.compiledReplacements().size(), 1u);
    EXPECT_EQ(service.apply(QStringLiteral("ok then")), QStringLiteral("fine then"));
}
