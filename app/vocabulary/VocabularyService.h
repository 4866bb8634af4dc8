// SPDX-License-Identifier: MIT
#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <unicode/regex.h>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace pallex {

class PreferenceStore;

// One rule as the settings window lists it.
struct ExactReplacementEntry {
    QString id; // the comparison key of the phrase
    QString from; // the phrase as stored
    QString to; // the replacement

    friend bool operator==(const ExactReplacementEntry &, const ExactReplacementEntry &) = default;
};

// One rule ready to apply: a case-insensitive, whole-word pattern for the phrase and
// the replacement, which is inserted literally.
struct CompiledReplacement {
    std::shared_ptr<const icu::RegexPattern> regex;
    QString replacement; // a replacement template in which "$" and "\" are escaped

    // Replaces every match in the text.
    QString apply(const QString &text) const;
};

// The user's exact phrase replacements ("a p i" -> "API"), stored under
// "vocabulary_exact" as one JSON object of phrase -> replacement strings, and compiled
// into rules that the dictation applies to every transcript, longest phrase first.
// Main thread only.
class VocabularyService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("VocabularyService is a shared instance")
    Q_PROPERTY(QVariantList entries READ entryList NOTIFY customExactReplacementsChanged)
public:
    static constexpr std::string_view customExactReplacementsKey = "vocabulary_exact";

    // The instance of the running application, on the standard preference store;
    // created on first use.
    static VocabularyService &shared();

    // Loads the stored rules. Copies of the rules earlier versions wrote for every user
    // are dropped when the user never changed them, and the store is rewritten without
    // them. Undecodable stored data counts as no rules and stays in the store until
    // the next save.
    explicit VocabularyService(PreferenceStore &preferences, QObject *parent = nullptr);

    // The phrase split at runs of white space and line breaks, joined with one space.
    static QString normalizedPhrase(const QString &phrase);
    // The normalised phrase folded for case and diacritics in the current locale, then
    // lower-cased. Phrases with equal keys are the same rule.
    static QString comparisonKey(const QString &phrase);

    // The earlier versions' built-in rules (68 of them), phrase -> replacement.
    static const std::vector<std::pair<QString, QString>> &legacyDefaultReplacements();

    // Phrase -> replacement, as stored.
    const QMap<QString, QString> &customExactReplacements() const { return rules_; }
    // The rules in application order.
    const std::vector<CompiledReplacement> &compiledReplacements() const { return compiled_; }
    // The rules sorted by comparison key (code-point order).
    std::vector<ExactReplacementEntry> entries() const;

    // Applies every compiled rule in order, each to the previous one's result.
    QString apply(const QString &text) const;

    // Adds a rule, replacing the rule with the same comparison key. The phrase is
    // normalised and the replacement trimmed; when either is then empty nothing happens.
    Q_INVOKABLE void setReplacement(const QString &from, const QString &to);
    // Removes the rule whose comparison key equals the phrase's; saves when `save` is
    // true, even when nothing was removed.
    Q_INVOKABLE void removeReplacement(const QString &from, bool save = true);
    // Removes every rule and saves.
    Q_INVOKABLE void removeAllReplacements();

signals:
    void customExactReplacementsChanged();

private:
    QVariantList entryList() const;
    void load();
    void save();
    void compile();
    bool removeWithoutSaving(const QString &from);

    PreferenceStore &preferences_;
    QMap<QString, QString> rules_;
    std::vector<CompiledReplacement> compiled_;
};

} // namespace pallex
