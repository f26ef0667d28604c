// The Options menu through every transition: check marks, the grayed FTP
// item while splitting, the settings dialog opened at the right page only
// when the settings are incomplete, and the passphrase handed both ways.
#include <QAction>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "Format2Reading.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "platform/PassphraseInput.h"
#include "settings/SettingsStore.h"
#include "ui/MainDlg.h"
#include "ui/UiSeams.h"

using namespace lockvane;

// Drives a CMainDlg through its Options menu with the settings dialog replaced by a recording
// seam, so each test can script the dialog's answer and check which page it was asked to open.
class OptionsMenuTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CMainDlg> m_pDlg;
    // Tab index passed to each settings-dialog request, in order; an empty list shows no dialog
    // was asked for.
    std::vector<int> m_openedTabs;
    // Result the seam returns for the next dialog request; init puts it back to Accepted before
    // every test.
    int m_nAnswer = QDialog::Accepted;

    QAction* Action(int id) { return m_pDlg->MenuAction(id); }
    // QAction::trigger emits the same signal a menu click does, so the dialog's handler runs
    // without opening the menu.
    void Trigger(int id) { Action(id)->trigger(); }

    // Flags and menu agree: compress, ftp, split, and whether FTP is grayed.
    void ExpectState(int compress, int ftp, int split) {
        QCOMPARE(m_pDlg->CompressFlag(), compress);
        QCOMPARE(m_pDlg->FtpFlag(), ftp);
        QCOMPARE(m_pDlg->SplitArchiveFlag(), split);
        QCOMPARE(Action(kIdCompress)->isChecked(), compress == 1);
        QCOMPARE(Action(kIdFtp)->isChecked(), ftp == 1);
        QCOMPARE(Action(kIdSplitArchive)->isChecked(), split == 1);
        // FTP must be grayed exactly while splitting is on; for example, ExpectState(1, 0, 1)
        // requires FTP unchecked and disabled.
        QCOMPARE(Action(kIdFtp)->isEnabled(), split == 0);
        QVERIFY(Action(kIdCompress)->isEnabled());
    }
    // Fills all four FTP settings, so that switching FTP on counts as already configured and opens
    // no dialog.
    void CompleteFtpSettings() {
        g_ftpHost = "127.0.0.1:2121";
        g_ftpUserName = "alice";
        g_ftpPassword = "secret";
        g_ftpDirectory = "/incoming";
    }

private slots:
    void initTestCase() { guitest::IsolateEnvironment(); }

    void init() {
        // Each test starts from reset seams and settings, so FTP and split settings are incomplete
        // unless the test fills them.
        guitest::ResetSeamsAndSettings();
        m_openedTabs.clear();
        m_nAnswer = QDialog::Accepted;
        // Every settings-dialog request lands here instead of showing a real dialog, unless a test
        // replaces or clears the seam.
        TestSeams().settingsDialog = [this](int tab) {
            m_openedTabs.push_back(tab);
            return m_nAnswer;
        };
        // The dialog is created after the seam is set, so the seam is in place before any menu
        // command can run.
        m_pDlg = std::make_unique<CMainDlg>();
        m_pDlg->show();
    }

    void cleanup() {
        // The dialog is destroyed first, then seams and settings are reset for the next test.
        m_pDlg.reset();
        guitest::ResetSeamsAndSettings();
    }

    void menuBarHasItsTextsAndIds() {
        const std::vector<std::pair<int, QString>> items = {
            {kIdSettings, "&Settings"}, {kIdExit, "E&xit"},           {kIdCompress, "&Compress"},
            {kIdFtp, "&FTP"},           {kIdSplitArchive, "&Split Archive"}, {kIdAbout, "About Lock&vane..."}};
        for (const auto& [id, text] : items) {
            // QVERIFY2 names the item's text if no action exists for its id, so a missing item
            // fails before its text is read.
            QVERIFY2(Action(id), qPrintable(text));
            QCOMPARE(Action(id)->text(), text);
        }
        // Start state: only Compress is on.
        ExpectState(1, 0, 0);
    }

    // The format-2 item comes after the three option items, unchecked, and
    // toggles on its own; its passphrase limit follows it.
    void strongEncryptionComesLastAndIsOffAtStart() {
        auto* menu = m_pDlg->findChild<QMenu*>(QStringLiteral("menuOptions"));
        QVERIFY(menu);
        // Only plain items are collected, skipping separators and submenu entries, to check their
        // order.
        QList<int> ids;
        const QList<QAction*> actions = menu->actions();
        for (QAction* action : actions)
            if (!action->isSeparator() && !action->menu()) ids << action->data().toInt();
        QCOMPARE(ids, (QList<int>{kIdCompress, kIdFtp, kIdSplitArchive, kIdStrongEncryption}));
        // Only the Recipient System submenu follows it, set apart.
        QCOMPARE(actions.indexOf(Action(kIdStrongEncryption)), actions.size() - 3);
        QVERIFY(actions[actions.size() - 2]->isSeparator());
        QVERIFY(actions.back()->menu());
        QCOMPARE(actions.back()->menu()->objectName(), QStringLiteral("menuRecipientSystem"));
        QAction* strong = Action(kIdStrongEncryption);
        QCOMPARE(strong->text(), QStringLiteral("S&trong Encryption"));
        QVERIFY(strong->isCheckable());
        QVERIFY(!strong->isChecked());
        QVERIFY(strong->isEnabled());
        QCOMPARE(m_pDlg->StrongEncryptionFlag(), 0);

        auto* edit = m_pDlg->findChild<QLineEdit*>(QStringLiteral("passphraseEdit"));
        // 56 is the classic limit checked here; switching strong encryption on must raise it to
        // kMaxSecretInputLength, which the 70-character text below shows admits at least 70.
        QCOMPARE(edit->maxLength(), 56);
        Trigger(kIdStrongEncryption);
        QCOMPARE(m_pDlg->StrongEncryptionFlag(), 1);
        QVERIFY(strong->isChecked());
        ExpectState(1, 0, 0);  // the other items keep their states
        QCOMPARE(edit->maxLength(), int(kMaxSecretInputLength));
        edit->setText(QString(70, QLatin1Char('p')));
        QCOMPARE(edit->text().size(), 70);
        // Back to the classic format: a passphrase it cannot take is
        // cleared, never cut short to one the user did not type.
        Trigger(kIdStrongEncryption);
        QCOMPARE(m_pDlg->StrongEncryptionFlag(), 0);
        QVERIFY(!strong->isChecked());
        QCOMPARE(edit->maxLength(), 56);
        QVERIFY(edit->text().isEmpty());
        edit->setText(QStringLiteral("fits in both"));
        // Two toggles in a row return to the classic format; a text within 56 characters survives
        // both limit changes.
        Trigger(kIdStrongEncryption);
        Trigger(kIdStrongEncryption);
        QCOMPARE(edit->text(), QStringLiteral("fits in both"));
        // Toggling strong encryption never asks for the settings dialog.
        QVERIFY(m_openedTabs.empty());
    }

    // A run with the item on writes a format-2 archive, with a passphrase
    // longer than the classic format takes, through the real programs.
    void aRunWithStrongEncryptionWritesFormat2() {
        test::TempDir dir;
        test::WriteFileText(dir / "src/a.txt", "sealed strongly");
        QDir().mkpath(QString::fromStdString(dir / "out"));
        // The test stops here if the programs in LOCKVANE_BIN_DIR cannot be registered, since the
        // run needs them.
        QVERIFY(RegisterInstalledProgramsIfMissing(LOCKVANE_BIN_DIR));
        const std::string archive = dir / "out/EncryptionArchive.exe";
        guitest::CBoxRecorder boxes;
        // The file-picker and save seams return fixed paths, so Add Files picks src/a.txt and the
        // archive is written to out/EncryptionArchive.exe.
        TestSeams().openFiles = [&](QWidget*) { return QStringList{QString::fromStdString(dir / "src/a.txt")}; };
        TestSeams().saveArchive = [&](QWidget*, const QString&, const QString&, const QString&) {
            return std::optional<QString>(QString::fromStdString(archive));
        };
        m_pDlg->findChild<QPushButton*>(QStringLiteral("addFilesButton"))->click();
        Trigger(kIdStrongEncryption);
        // At 64 characters this exceeds the classic limit of 56, so reading the archive back with
        // it proves the whole passphrase was used.
        const QString passphrase(64, QLatin1Char('s'));
        m_pDlg->findChild<QLineEdit*>(QStringLiteral("passphraseEdit"))->setText(passphrase);
        m_pDlg->findChild<QLineEdit*>(QStringLiteral("destinationEdit"))->setText(QString::fromStdString(dir / "out"));
        m_pDlg->OnEncrypt();
        QCOMPARE(m_pDlg->LastJobOutcome(), std::optional<JobOutcome>(JobOutcome::Succeeded));
        QVERIFY(!boxes.boxes.empty());
        QCOMPARE(boxes.boxes.back().text, QStringLiteral("Encrypted successfully"));
        const test::Format2ReadBack back = test::ReadFormat2Archive(archive, passphrase.toStdString());
        // The problem text is compared first, so a failed read shows its message.
        QCOMPARE(QString::fromStdString(back.problem), QString());
        QCOMPARE(back.entries.size(), std::size_t{1});
        QCOMPARE(QString::fromStdString(back.entries[0].name), QStringLiteral("a.txt"));
        QCOMPARE(back.entries[0].content, test::Bytes({'s', 'e', 'a', 'l', 'e', 'd', ' ', 's', 't', 'r', 'o', 'n', 'g',
                                                        'l', 'y'}));
        // The archive records the default cost's memory limit, showing that the menu toggle used
        // the default format-2 parameters.
        QCOMPARE(back.cost.memlimit, kFormat2DefaultCost.memlimit);
    }

    void compressTogglesWithoutADialog() {
        // Compress flips on each trigger with no dialog.
        Trigger(kIdCompress);
        ExpectState(0, 0, 0);
        Trigger(kIdCompress);
        ExpectState(1, 0, 0);
        QVERIFY(m_openedTabs.empty());
    }

    void ftpWithCompleteSettingsOpensNoDialog() {
        CompleteFtpSettings();
        Trigger(kIdFtp);
        ExpectState(1, 1, 0);
        Trigger(kIdFtp);
        ExpectState(1, 0, 0);
        QVERIFY(m_openedTabs.empty());
    }

    void ftpWithIncompleteSettingsAsksAtTheFtpPage() {
        g_ftpHost = "127.0.0.1";  // the other three missing
        m_nAnswer = QDialog::Rejected;
        Trigger(kIdFtp);
        ExpectState(1, 0, 0);
        m_nAnswer = QDialog::Accepted;
        Trigger(kIdFtp);  // OK switches it on even with the page left empty
        ExpectState(1, 1, 0);
        Trigger(kIdFtp);  // switching off never asks
        ExpectState(1, 0, 0);
        // Both requests, the rejected and the accepted, opened tab 1; switching off added none.
        QCOMPARE(m_openedTabs, (std::vector<int>{1, 1}));
    }

    void splitAsksAtTheSplitPageUntilConfigured() {
        // Without a split size and base name, each switch-on asks at tab 2; Cancel leaves
        // splitting off, and OK turns it on.
        m_nAnswer = QDialog::Rejected;
        Trigger(kIdSplitArchive);
        ExpectState(1, 0, 0);
        m_nAnswer = QDialog::Accepted;
        Trigger(kIdSplitArchive);
        ExpectState(1, 0, 1);
        Trigger(kIdSplitArchive);
        ExpectState(1, 0, 0);
        QCOMPARE(m_openedTabs, (std::vector<int>{2, 2}));

        // With both split settings filled, switching on needs no dialog, so the count stays at
        // two.
        g_splitSizeKB = 100;
        g_splitBaseName = "part";
        Trigger(kIdSplitArchive);
        ExpectState(1, 0, 1);
        QCOMPARE(m_openedTabs.size(), std::size_t{2});
    }

    void splittingSwitchesFtpOffAndGraysIt() {
        CompleteFtpSettings();
        g_splitSizeKB = 64;
        g_splitBaseName = "piece";
        Trigger(kIdFtp);
        ExpectState(1, 1, 0);
        // Turning split on also clears the FTP flag rather than only graying it.
        Trigger(kIdSplitArchive);
        ExpectState(1, 0, 1);
        Trigger(kIdCompress);  // independent of the other two
        ExpectState(0, 0, 1);
        Trigger(kIdSplitArchive);  // FTP stays off but can be chosen again
        ExpectState(0, 0, 0);
        Trigger(kIdFtp);
        ExpectState(0, 1, 0);
        QVERIFY(m_openedTabs.empty());
    }

    void settingsOpensAtThePassphrasePageAndChangesNoFlag() {
        // Both answers are tried; neither may change a flag, and both must open tab 0.
        for (int answer : {int(QDialog::Accepted), int(QDialog::Rejected)}) {
            m_nAnswer = answer;
            Trigger(kIdSettings);
            ExpectState(1, 0, 0);
        }
        QCOMPARE(m_openedTabs, (std::vector<int>{0, 0}));
    }

    void passphraseTravelsBothWaysWhicheverCommandOpened() {
        auto* edit = m_pDlg->findChild<QLineEdit*>(QStringLiteral("passphraseEdit"));
        int opened = 0;
        // Each dialog-opening command must copy the edit's text into g_passphrase before the
        // dialog and copy g_passphrase back after it; FTP and split settings are incomplete after
        // init, so both of those commands ask too.
        for (int id : {kIdSettings, kIdFtp, kIdSplitArchive}) {
            // Distinct texts per id keep a value left from the previous round from passing.
            const std::string typed = "typed-" + std::to_string(id);
            const std::string changed = "changed-" + std::to_string(id);
            edit->setText(QString::fromStdString(typed));
            std::string seen;
            // Replaces the recorder for this round; it captures seen, changed and opened by
            // reference, and is reassigned on each iteration.
            TestSeams().settingsDialog = [&](int) {
                ++opened;
                seen = g_passphrase;
                g_passphrase = changed;
                return int(QDialog::Rejected);  // a committed passphrase stays even after Cancel
            };
            Trigger(id);
            QCOMPARE(seen, typed);
            QCOMPARE(edit->text(), QString::fromStdString(changed));
        }
        // All three commands opened the dialog exactly once each.
        QCOMPARE(opened, 3);
    }

    void theRealSettingsDialogOpensAtTheFtpPageAndCancelLeavesFtpOff() {
        // With no seam, the real settings dialog is shown; the timer below finds it and cancels
        // it.
        TestSeams().settingsDialog = nullptr;
        QString opened;
        int tab = -1;
        // Wait for the dialog to be up (a loaded machine may take a while),
        // then answer it with Cancel.
        QTimer poll;
        poll.setInterval(10);
        // Fires every 10 ms until a visible modal QDialog exists, then records its class and
        // current tab before rejecting it.
        connect(&poll, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible()) return;
            poll.stop();
            opened = dialog->metaObject()->className();
            if (auto* tabs = dialog->findChild<QTabWidget*>()) tab = tabs->currentIndex();
            dialog->reject();
        });
        poll.start();
        Trigger(kIdFtp);
        // Stops the timer in case no dialog ever appeared.
        poll.stop();
        // tab stays -1 if no dialog or no tab widget was found.
        QCOMPARE(tab, 1);
        QCOMPARE(opened, QStringLiteral("lockvane::CSettingsDlg"));
        ExpectState(1, 0, 0);
    }
};

// QTEST_MAIN supplies main, creating the application object the widgets need and running each
// private slot as a test, with init and cleanup around each one.
QTEST_MAIN(OptionsMenuTest)
#include "OptionsMenuTest.moc"
