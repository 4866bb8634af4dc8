// SPDX-License-Identifier: MIT
#include "app/views/SettingsViewModel.h"

#include "app/support/PreferenceKeys.h"
#include "app/support/PreferenceStore.h"
#include "fakes/ShellHarness.h"

#include <QAbstractItemModelTester>
#include <gtest/gtest.h>

namespace pallex::test {
namespace {

// Each test gets a fresh harness and a SettingsViewModel built on the state that the harness
// creates, so stored rules and preferences do not carry over between tests.
struct SettingsFixture : ::testing::Test {
    ShellHarness shell;
    std::unique_ptr<SettingsViewModel> model;
    void SetUp() override
    {
        auto &state = shell.state.create();
        // The hotkey is wired to the same state that the model is built on before the model is
        // constructed.
        shell.hotkey.setState(&state);
        model = std::make_unique<SettingsViewModel>(
            state, *shell.state.vocabulary, *shell.updater, shell.hotkey);
    }
};

TEST_F(SettingsFixture, AddIsEnabledOnlyWithTextInBothFields)
{
    // Whitespace alone, including newline and tab, counts as empty on either side; only the last
    // case, with text in both fields, enables adding.
    const struct {
        const char *from;
        const char *to;
        bool canAdd;
    } cases[] = { { "", "", false }, { "  ", "API", false }, { "a p i", " \n\t", false },
        { "a p i", "API", true } };
    for (const auto &c : cases) {
        model->setNewExactFrom(QString::fromUtf8(c.from));
        model->setNewExactTo(QString::fromUtf8(c.to));
        EXPECT_EQ(model->canAdd(), c.canAdd) << '"' << c.from << "\" -> \"" << c.to << '"';
    }
}

TEST_F(SettingsFixture, AddingListsTheRuleClearsTheFieldsAndReplacesAnEqualPhrase)
{
    // The tester checks every row signal that the list model emits during the adds, removals and
    // clear below; in Fatal mode, any inconsistency aborts the test.
    QAbstractItemModelTester tester(model->entries(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_FALSE(model->hasEntries());
    model->setNewExactFrom(QStringLiteral("post gress"));
    model->setNewExactTo(QStringLiteral("Postgres"));
    model->add();
    EXPECT_TRUE(model->newExactFrom().isEmpty());
    EXPECT_TRUE(model->newExactTo().isEmpty());
    ASSERT_EQ(model->entries()->rowCount(), 1);

    // Different case and a doubled space still match "post gress": the row count stays at 1 and
    // the row's replacement becomes "PostgreSQL", so the phrase is compared after folding case and
    // spacing.
    model->setNewExactFrom(QStringLiteral("Post  Gress"));
    model->setNewExactTo(QStringLiteral("PostgreSQL"));
    model->add();
    ASSERT_EQ(model->entries()->rowCount(), 1);
    EXPECT_EQ(model->entries()->index(0).data(ReplacementListModel::ToRole), QStringLiteral("PostgreSQL"));

    // The previous add cleared both fields, so canAdd is false here and add leaves the list
    // unchanged.
    model->add(); // disabled: empty fields
    EXPECT_EQ(model->entries()->rowCount(), 1);

    model->setNewExactFrom(QStringLiteral("kube control"));
    model->setNewExactTo(QStringLiteral("kubectl"));
    model->add();
    EXPECT_EQ(model->entries()->rowCount(), 2);
    // A rule is removed by its spoken phrase, not by its row.
    model->remove(QStringLiteral("kube control"));
    EXPECT_EQ(model->entries()->rowCount(), 1);
    model->clearAll();
    EXPECT_EQ(model->entries()->rowCount(), 0);
    EXPECT_FALSE(model->hasEntries());
}

TEST_F(SettingsFixture, CaptureAndVersionText)
{
    model->startCapture();
    EXPECT_TRUE(model->isCapturingHotkey());
    // With empty version and build strings the text falls back to "v1.0 (1)"; otherwise it reads
    // "v", the version, then the build in brackets.
    EXPECT_EQ(SettingsViewModel::versionText(QString(), QString()), "v1.0 (1)");
    EXPECT_EQ(SettingsViewModel::versionText(QStringLiteral("0.2.0"), QStringLiteral("7")), "v0.2.0 (7)");
    // With the updater as the harness creates it, no update check is offered.
    EXPECT_FALSE(model->canCheckForUpdates());
}

// The keyboard devices' switch: offered only where the shell asks for it, stored in the
// preferences, and saying whether the user may read the devices yet.
TEST_F(SettingsFixture, TheKeyboardDevicesSwitchIsStoredWhereItIsOffered)
{
    EXPECT_FALSE(model->offersKeyboardDevices());
    // Before offerKeyboardDevices the setter is ignored, so nothing reaches the store.
    model->setReadsKeyboardDevices(true); // not offered: nothing happens
    EXPECT_FALSE(shell.state.store->boolean(PreferenceKeys::readKeyboardDevices));

    // The second argument is what canReadKeyboardDevices then reports; storing the switch does not
    // depend on it.
    model->offerKeyboardDevices(*shell.state.store, false);
    EXPECT_TRUE(model->offersKeyboardDevices());
    EXPECT_FALSE(model->canReadKeyboardDevices());
    EXPECT_FALSE(model->readsKeyboardDevices());
    model->setReadsKeyboardDevices(true);
    EXPECT_TRUE(model->readsKeyboardDevices());
    EXPECT_TRUE(shell.state.store->boolean(PreferenceKeys::readKeyboardDevices));
    model->setReadsKeyboardDevices(false);
    EXPECT_FALSE(shell.state.store->boolean(PreferenceKeys::readKeyboardDevices));
}

TEST_F(SettingsFixture, TheModelReleaseChoiceIsStoredAndFollowsThePreference)
{
    // This model is given the preference store as its last argument; the fixture's model has none.
    SettingsViewModel withStore(*shell.state.app, *shell.state.vocabulary, *shell.updater, shell.hotkey,
        nullptr, shell.state.store.get());
    int changes = 0;
    QObject::connect(&withStore, &SettingsViewModel::releaseModelAfterMinutesChanged, [&] { ++changes; });
    EXPECT_EQ(withStore.releaseModelAfterMinutes(), 0); // kept by default
    withStore.setReleaseModelAfterMinutes(15);
    EXPECT_EQ(shell.state.store->integer(PreferenceKeys::releaseModelAfterIdleMinutes), 15);
    // A direct write to the store is picked up by the model. Together with the setter above, this
    // gives exactly two change signals.
    shell.state.store->setInteger(PreferenceKeys::releaseModelAfterIdleMinutes, 60);
    EXPECT_EQ(withStore.releaseModelAfterMinutes(), 60);
    EXPECT_EQ(changes, 2);
    // The fixture's model, built without a store, always reports 0.
    EXPECT_EQ(model->releaseModelAfterMinutes(), 0); // without a store: nothing to choose
}

} // namespace
} // namespace pallex::test
