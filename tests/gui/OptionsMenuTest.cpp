// The Options menu through every transition: check marks, the grayed FTP
// item while splitting, the settings dialog opened at the right page only
// when the settings are incomplete, and the passphrase handed both ways.
#include <QAction>
#include <QDialog>
#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "GuiTestSupport.h"
#include "settings/SettingsStore.h"
#include "ui/MainDlg.h"
#include "ui/UiSeams.h"

using namespace lockvane;

class OptionsMenuTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CMainDlg> m_pDlg;
    std::vector<int> m_openedTabs;
    int m_nAnswer = QDialog::Accepted;

    QAction* Action(int id) { return m_pDlg->MenuAction(id); }
    void Trigger(int id) { Action(id)->trigger(); }

    // Flags and menu agree: compress, ftp, split, and whether FTP is grayed.
    void ExpectState(int compress, int ftp, int split) {
        QCOMPARE(m_pDlg->CompressFlag(), compress);
        QCOMPARE(m_pDlg->FtpFlag(), ftp);
        QCOMPARE(m_pDlg->SplitArchiveFlag(), split);
        QCOMPARE(Action(kIdCompress)->isChecked(), compress == 1);
        QCOMPARE(Action(kIdFtp)->isChecked(), ftp == 1);
        QCOMPARE(Action(kIdSplitArchive)->isChecked(), split == 1);
        QCOMPARE(Action(kIdFtp)->isEnabled(), split == 0);
        QVERIFY(Action(kIdCompress)->isEnabled());
    }
    void CompleteFtpSettings() {
        g_ftpHost = "127.0.0.1:2121";
        g_ftpUserName = "alice";
        g_ftpPassword = "secret";
        g_ftpDirectory = "/incoming";
    }

private slots:
    void initTestCase() { guitest::IsolateEnvironment(); }

    void init() {
        guitest::ResetSeamsAndSettings();
        m_openedTabs.clear();
        m_nAnswer = QDialog::Accepted;
        TestSeams().settingsDialog = [this](int tab) {
            m_openedTabs.push_back(tab);
            return m_nAnswer;
        };
        m_pDlg = std::make_unique<CMainDlg>();
        m_pDlg->show();
    }

    void cleanup() {
        m_pDlg.reset();
        guitest::ResetSeamsAndSettings();
    }

    void menuBarHasItsTextsAndIds() {
        const std::vector<std::pair<int, QString>> items = {
            {kIdSettings, "&Settings"}, {kIdExit, "E&xit"},           {kIdCompress, "&Compress"},
            {kIdFtp, "&FTP"},           {kIdSplitArchive, "&Split Archive"}, {kIdAbout, "About Lock&vane..."}};
        for (const auto& [id, text] : items) {
            QVERIFY2(Action(id), qPrintable(text));
            QCOMPARE(Action(id)->text(), text);
        }
        ExpectState(1, 0, 0);
    }

    void compressTogglesWithoutADialog() {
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
        QCOMPARE(m_openedTabs, (std::vector<int>{1, 1}));
    }

    void splitAsksAtTheSplitPageUntilConfigured() {
        m_nAnswer = QDialog::Rejected;
        Trigger(kIdSplitArchive);
        ExpectState(1, 0, 0);
        m_nAnswer = QDialog::Accepted;
        Trigger(kIdSplitArchive);
        ExpectState(1, 0, 1);
        Trigger(kIdSplitArchive);
        ExpectState(1, 0, 0);
        QCOMPARE(m_openedTabs, (std::vector<int>{2, 2}));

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
        for (int id : {kIdSettings, kIdFtp, kIdSplitArchive}) {
            const std::string typed = "typed-" + std::to_string(id);
            const std::string changed = "changed-" + std::to_string(id);
            edit->setText(QString::fromStdString(typed));
            std::string seen;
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
        QCOMPARE(opened, 3);
    }

    void theRealSettingsDialogOpensAtTheFtpPageAndCancelLeavesFtpOff() {
        TestSeams().settingsDialog = nullptr;
        QString opened;
        int tab = -1;
        // Wait for the dialog to be up (a loaded machine may take a while),
        // then answer it with Cancel.
        QTimer poll;
        poll.setInterval(10);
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
        poll.stop();
        QCOMPARE(tab, 1);
        QCOMPARE(opened, QStringLiteral("lockvane::CSettingsDlg"));
        ExpectState(1, 0, 0);
    }
};

QTEST_MAIN(OptionsMenuTest)
#include "OptionsMenuTest.moc"
