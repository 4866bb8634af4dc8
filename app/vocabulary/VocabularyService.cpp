// SPDX-License-Identifier: MIT
#include "app/vocabulary/VocabularyService.h"

#include "app/support/PreferenceStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextBoundaryFinder>
#include <QVariantMap>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>

namespace pallex {

namespace {

// The QString's UTF-16 code units are handed to ICU with an explicit length, so text with embedded
// nulls is not cut short.
icu::UnicodeString toIcu(const QString &text)
{
    return icu::UnicodeString(
        reinterpret_cast<const char16_t *>(text.utf16()), static_cast<int32_t>(text.size()));
}

// This reads exactly length() UTF-16 units from the ICU buffer back into a QString.
QString fromIcu(const icu::UnicodeString &text)
{
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

bool isTurkic(const icu::Locale &locale)
{
    // Only Turkish and Azerbaijani get the special dotted and dotless i folding.
    return std::strcmp(locale.getLanguage(), "tr") == 0 || std::strcmp(locale.getLanguage(), "az") == 0;
}

// Characters as the user sees them (grapheme clusters).
int characterCount(const QString &text)
{
    // A finder starts at position 0, and each further grapheme boundary ends one user-visible
    // character. For example, "e" plus a combining acute counts as 1, and empty text counts as 0.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// A word of the phrase as a literal inside a pattern.
QString escapedPatternLiteral(const QString &word)
{
    // Each of these characters gets a backslash, so a word such as "c++" becomes "c\+\+" and
    // matches literally.
    static const QString metacharacters = QStringLiteral("\\^$.|?*+()[]{}#-&");
    QString escaped;
    // In the worst case every character is escaped, which doubles the length.
    escaped.reserve(word.size() * 2);
    for (const QChar c : word) {
        if (metacharacters.contains(c))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return escaped;
}

// A replacement template that inserts the text as it stands: no "$1" groups, no escapes.
QString escapedTemplateLiteral(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size() * 2);
    for (const QChar c : text) {
        // In an ICU replacement template, "$" introduces a group reference and "\" escapes the
        // next character. Escaping both makes "$5" insert the text "$5" instead of group 5.
        if (c == QLatin1Char('\\') || c == QLatin1Char('$'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return escaped;
}

std::optional<QMap<QString, QString>> decodeRules(const QByteArray &bytes)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Malformed JSON, or JSON that is not an object, counts as no rules at all.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    QMap<QString, QString> rules;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // A single non-string value rejects the whole object, not just that entry.
        if (!it.value().isString())
            return std::nullopt;
        rules.insert(it.key(), it.value().toString());
    }
    return rules;
}

} // namespace

QString CompiledReplacement::apply(const QString &text) const
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = toIcu(text);
    // A matcher holds match state, so each call makes its own from the shared const pattern. If
    // creating it fails, the text is returned unchanged.
    std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(input, status));
    if (U_FAILURE(status))
        return text;
    // If the replacement fails, the input comes back untouched, so that rule drops out for this
    // text.
    const icu::UnicodeString output = matcher->replaceAll(toIcu(replacement), status);
    return U_FAILURE(status) ? text : fromIcu(output);
}

VocabularyService &VocabularyService::shared()
{
    // The instance is never deleted and is built on first call against the standard store.
    static VocabularyService *instance = new VocabularyService(PreferenceStore::standard());
    return *instance;
}

VocabularyService::VocabularyService(PreferenceStore &preferences, QObject *parent)
    : QObject(parent)
    , preferences_(preferences)
{
    // Loading here means the rules and compiled patterns are ready before any caller uses apply().
    load();
}

QString VocabularyService::normalizedPhrase(const QString &phrase)
{
    QStringList words;
    QString word;
    // Any QChar::isSpace character separates words. For example, "  a\tp\n i " gives "a p i", and
    // input made only of white space gives "".
    for (const QChar c : phrase) {
        if (c.isSpace()) {
            if (!word.isEmpty())
                words.append(std::exchange(word, {}));
        } else {
            word += c;
        }
    }
    if (!word.isEmpty())
        words.append(word);
    return words.join(QLatin1Char(' '));
}

QString VocabularyService::comparisonKey(const QString &phrase)
{
    const icu::Locale &locale = icu::Locale::getDefault();
    icu::UnicodeString text = toIcu(normalizedPhrase(phrase));
    text.foldCase(isTurkic(locale) ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);

    // Diacritics: decompose, drop the combining marks, compose what is left.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
    // If ICU cannot provide normalizer data, the key is folded and lower-cased only, and
    // diacritics are kept.
    if (U_FAILURE(status))
        return fromIcu(text.toLower(locale));
    const icu::UnicodeString decomposed = nfd->normalize(text, status);
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // Only non-spacing marks are dropped. For example, "café" decomposes to "cafe" plus U+0301
        // and becomes "cafe".
        if (u_charType(c) != U_NON_SPACING_MARK)
            stripped.append(c);
        // The loop steps one or two code units at a time, so a surrogate pair is read as one code
        // point.
        i += U16_LENGTH(c);
    }
    icu::UnicodeString composed = nfc->normalize(stripped, status);
    // If composing fails, the stripped text is used as it stands.
    if (U_FAILURE(status))
        composed = stripped;
    // Trace: "Café  Noir" normalizes to "Café Noir", folds to "café noir", and strips and composes
    // to the key "cafe noir".
    return fromIcu(composed.toLower(locale));
}

const std::vector<std::pair<QString, QString>> &VocabularyService::legacyDefaultReplacements()
{
    // The table is built once, on first call, by converting the UTF-8 literals. Several spoken
    // forms map to the same replacement.
    static const std::vector<std::pair<QString, QString>> table = [] {
        static constexpr std::pair<const char *, const char *> rows[] = {
            { "a p i", "API" },
            { "j son", "JSON" },
            { "h t t p", "HTTP" },
            { "h t t p s", "HTTPS" },
            { "s q l", "SQL" },
            { "c s s", "CSS" },
            { "h t m l", "HTML" },
            { "x m l", "XML" },
            { "s d k", "SDK" },
            { "i d e", "IDE" },
            { "c l i", "CLI" },
            { "u r l", "URL" },
            { "u i", "UI" },
            { "u x", "UX" },
            { "a i", "AI" },
            { "m l", "ML" },
            { "l l m", "LLM" },
            { "g p u", "GPU" },
            { "c p u", "CPU" },
            { "r a m", "RAM" },
            { "s s h", "SSH" },
            { "f t p", "FTP" },
            { "d n s", "DNS" },
            { "a w s", "AWS" },
            { "g c p", "GCP" },
            { "c i c d", "CI/CD" },
            { "c i / c d", "CI/CD" },
            { "ci cd", "CI/CD" },
            { "ci c d", "CI/CD" },
            { "c i cd", "CI/CD" },
            { "cicd", "CI/CD" },
            { "d b", "DB" },
            { "o s", "OS" },
            { "i o s", "iOS" },
            { "j w t", "JWT" },
            { "o auth", "OAuth" },
            { "pie torch", "PyTorch" },
            { "pie torshe", "PyTorch" },
            { "tensor flow", "TensorFlow" },
            { "java script", "JavaScript" },
            { "type script", "TypeScript" },
            { "node js", "Node.js" },
            { "next js", "Next.js" },
            { "an x gs", "Next.js" },
            { "an x js", "Next.js" },
            { "annex js", "Next.js" },
            { "next g s", "Next.js" },
            { "nexjs", "Next.js" },
            { "view js", "Vue.js" },
            { "vue js", "Vue.js" },
            { "react native", "React Native" },
            { "get hub", "GitHub" },
            { "git hub", "GitHub" },
            { "git lab", "GitLab" },
            { "bit bucket", "Bitbucket" },
            { "docker compose", "Docker Compose" },
            { "post gress", "PostgreSQL" },
            { "post gres", "PostgreSQL" },
            { "postgres q l", "PostgreSQL" },
            { "mongo d b", "MongoDB" },
            { "graph q l", "GraphQL" },
            { "graph ql", "GraphQL" },
            { "rest api", "REST API" },
            { "super base", "Supabase" },
            { "supa base", "Supabase" },
            { "fire base", "Firebase" },
            { "tail wind", "Tailwind" },
            { "ver sell", "Vercel" },
        };
        std::vector<std::pair<QString, QString>> result;
        for (const auto &[from, to] : rows)
            result.emplace_back(QString::fromUtf8(from), QString::fromUtf8(to));
        return result;
    }();
    return table;
}

std::vector<ExactReplacementEntry> VocabularyService::entries() const
{
    std::vector<ExactReplacementEntry> result;
    for (auto it = rules_.begin(); it != rules_.end(); ++it)
        result.push_back({ comparisonKey(it.key()), it.key(), it.value() });
    // Comparing UCS-4 code points instead of UTF-16 units puts characters outside the Basic
    // Multilingual Plane in code-point order.
    std::sort(result.begin(), result.end(),
        [](const auto &a, const auto &b) { return a.id.toUcs4() < b.id.toUcs4(); });
    return result;
}

QVariantList VocabularyService::entryList() const
{
    QVariantList list;
    for (const auto &entry : entries())
        list.append(QVariantMap { { QStringLiteral("id"), entry.id }, { QStringLiteral("from"), entry.from },
            { QStringLiteral("to"), entry.to } });
    return list;
}

QString VocabularyService::apply(const QString &text) const
{
    QString result = text;
    // Each rule runs on the previous rule's output, so a later, shorter rule can also match text
    // an earlier rule inserted.
    for (const auto &rule : compiled_)
        result = rule.apply(result);
    return result;
}

void VocabularyService::setReplacement(const QString &from, const QString &to)
{
    const QString phrase = normalizedPhrase(from);
    const QString replacement = to.trimmed();
    if (phrase.isEmpty() || replacement.isEmpty())
        return;
    // The rule with the same key is removed first, so "Café" replaces a stored "cafe" rule, and
    // the new spelling is the one kept.
    removeWithoutSaving(phrase);
    rules_.insert(phrase, replacement);
    save();
}

void VocabularyService::removeReplacement(const QString &from, bool save)
{
    // The phrase is not normalized here, because comparisonKey normalizes it anyway.
    removeWithoutSaving(from);
    if (save)
        this->save();
}

void VocabularyService::removeAllReplacements()
{
    rules_.clear();
    save();
}

bool VocabularyService::removeWithoutSaving(const QString &from)
{
    const QString key = comparisonKey(from);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        // The keys of the stored phrases are recomputed on every call. Only the first match, in
        // map order, is removed.
        if (comparisonKey(it.key()) == key) {
            rules_.erase(it);
            // The signal goes out right away, before any save.
            emit customExactReplacementsChanged();
            return true;
        }
    }
    return false;
}

void VocabularyService::load()
{
    const auto bytes = preferences_.data(customExactReplacementsKey);
    const auto decoded = bytes ? decodeRules(*bytes) : std::nullopt;
    // Missing or undecodable data clears the rules without saving, so the stored bytes stay until
    // the next save.
    if (!decoded) {
        rules_.clear();
        compile();
        return;
    }

    QMap<QString, QString> legacyByKey;
    for (const auto &[phrase, replacement] : legacyDefaultReplacements())
        legacyByKey.insert(comparisonKey(phrase), replacement);

    QMap<QString, QString> kept;
    for (auto it = decoded->begin(); it != decoded->end(); ++it) {
        const auto legacy = legacyByKey.constFind(comparisonKey(it.key()));
        // A stored rule is dropped only if its key and its exact replacement both match. For
        // example, "A P I" -> "API" is dropped, while "a p i" -> "Api" is kept.
        if (legacy != legacyByKey.constEnd() && *legacy == it.value())
            continue; // an untouched copy of a rule earlier versions wrote for everyone
        // Kept phrases are stored normalized. Two stored phrases that normalize alike collapse,
        // and the later one in map order wins.
        kept.insert(normalizedPhrase(it.key()), it.value());
    }
    rules_ = kept;
    emit customExactReplacementsChanged();
    compile();
    // The store is rewritten only when dropping or normalizing changed something, for example when
    // "a  p i" became "a p i".
    if (rules_ != *decoded)
        save();
}

void VocabularyService::save()
{
    QJsonObject object;
    for (auto it = rules_.begin(); it != rules_.end(); ++it)
        object.insert(it.key(), it.value());
    // This writes the same phrase-to-string object that decodeRules reads back.
    preferences_.setData(customExactReplacementsKey, QJsonDocument(object).toJson(QJsonDocument::Compact));
    emit customExactReplacementsChanged();
    compile();
}

void VocabularyService::compile()
{
    struct Rule {
        QString phrase;
        QString replacement;
        QString key;
        int length;
    };
    std::vector<Rule> rules;
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        const QString key = comparisonKey(it.key());
        // Length is counted in grapheme clusters of the key. For example, "h t t p s" (9) is tried
        // before "h t t p" (7), so "https" is not cut to "HTTP s".
        rules.push_back({ it.key(), it.value(), key, characterCount(key) });
    }
    // Longest phrase first, so a phrase wins over the shorter ones inside it. Equal
    // lengths are ordered by key only to make the order the same on every run.
    std::sort(rules.begin(), rules.end(), [](const Rule &a, const Rule &b) {
        return a.length != b.length ? a.length > b.length : a.key < b.key;
    });

    std::vector<CompiledReplacement> compiled;
    for (const Rule &rule : rules) {
        // The pattern is built from the stored words, not the key. Only case is ignored, through
        // the pattern flag.
        const QStringList words = normalizedPhrase(rule.phrase).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A rule without words would match at every word boundary.
        if (words.isEmpty())
            continue;
        QStringList escaped;
        for (const QString &word : words)
            escaped.append(escapedPatternLiteral(word));
        // For example, "a p i" becomes \ba\s+p\s+i\b, which matches "A  p I" but not "a pi" or "a
        // pia".
        const QString pattern
            = QStringLiteral("\\b") + escaped.join(QStringLiteral("\\s+")) + QStringLiteral("\\b");
        UParseError parseError {};
        UErrorCode status = U_ZERO_ERROR;
        std::shared_ptr<const icu::RegexPattern> regex(
            icu::RegexPattern::compile(toIcu(pattern), UREGEX_CASE_INSENSITIVE, parseError, status));
        // A phrase that fails to compile stays stored but is never applied.
        if (U_FAILURE(status) || !regex)
            continue;
        compiled.push_back({ std::move(regex), escapedTemplateLiteral(rule.replacement) });
    }
    // The whole compiled list is replaced in one assignment.
    compiled_ = std::move(compiled);
}

} // namespace pallex
