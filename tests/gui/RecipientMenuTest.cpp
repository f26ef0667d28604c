// Options > Recipient System: three choices of which one is checked, the
// machine's own at start, and a run that seals the chosen system's stub (or
// says that system's programs are not installed, sealing nothing).
#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "platform/InstallLayout.h"
#include "settings/SettingsStore.h"
#include "ui/MainDlg.h"
#include "ui/UiSeams.h"

using namespace lockvane;
using guitest::CBoxRecorder;

// Each test gets a freshly shown window from init, and cleanup clears the seams and settings, so
// no recipient choice carries from one test into the next.
class RecipientMenuTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CMainDlg> m_pDlg;

    // Looks the child up by object name in the current window, so it is only valid between init
    // and cleanup, while m_pDlg holds a window.
    template <typename T>
    T* Find(const char* name) {
        return guitest::FindChild<T>(m_pDlg.get(), name);
    }
    QMenu* Menu() { return Find<QMenu>("menuRecipientSystem"); }
    // Separators are dropped so that indexes 0, 1 and 2 line up with the three systems in menu
    // order.
    QList<QAction*> Choices() {
        QList<QAction*> choices;
        for (QAction* a : Menu()->actions())
            if (!a->isSeparator()) choices << a;
        return choices;
    }
    // Returns a list rather than a single value, so a comparison with a one-item list also proves
    // that no second choice is checked.
    QStringList Checked() {
        QStringList checked;
        for (QAction* a : Choices())
            if (a->isChecked()) checked << a->property("recipientSystem").toString();
        return checked;
    }

    // One run of the window over `source` into `out`, the save dialog
    // answering with out/Archive.exe.
    std::vector<guitest::ShownBox> Seal(const std::string& source, const std::string& out) {
        // The recorder collects every message box shown while it lives, and its list is returned
        // after the run so the caller can check the success or error text.
        CBoxRecorder boxes;
        const QString archive = QString::fromStdString(out + "/Archive.exe");
        // The save dialog seam answers at once with the fixed archive path, so no real file dialog
        // opens.
        TestSeams().saveArchive = [archive](QWidget*, const QString&, const QString&, const QString&) {
            return std::optional<QString>(archive);
        };
        // The add-folder button takes its folder from this seam, so the click adds `source`
        // without a dialog.
        TestSeams().chooseFolder = [source](QWidget*, const QString&) { return QString::fromStdString(source); };
        QTest::mouseClick(Find<QPushButton>("addFolderButton"), Qt::LeftButton);
        Find<QLineEdit>("passphraseEdit")->setText("correct horse");
        Find<QLineEdit>("destinationEdit")->setText(QString::fromStdString(out));
        QTest::mouseClick(Find<QPushButton>("encryptButton"), Qt::LeftButton);
        return boxes.boxes;
    }

private slots:
    void initTestCase() { guitest::IsolateEnvironment(); }

    void init() { m_pDlg = guitest::ShowUnregisteredWindow<CMainDlg>(); }
    void cleanup() {
        m_pDlg.reset();
        guitest::ResetSeamsAndSettings();
    }

    void threeChoicesTheMachinesOwnChecked() {
        // In the Options menu, after its other items.
        QMenu* options = Find<QMenu>("menuOptions");
        // The Options menu's last action must be the one that owns the Recipient System submenu.
        QAction* last = options->actions().back();
        QCOMPARE(last->menu(), Menu());
        QCOMPARE(Menu()->title(), QStringLiteral("&Recipient System"));
        QStringList systems;
        for (QAction* a : Choices()) {
            QVERIFY(a->isCheckable());
            systems << a->property("recipientSystem").toString();
        }
        // The order is checked too, since the radio loop below picks choices by index.
        QCOMPARE(systems, (QStringList{"linux-x86_64", "linux-aarch64", "windows-x86_64"}));
        QCOMPARE(Checked(), QStringList{QString::fromStdString(NativeRecipientSystem())});
        QCOMPARE(m_pDlg->RecipientSystem(), QString::fromStdString(NativeRecipientSystem()));

        // One at a time, as radio items; choosing the checked one keeps it.
        for (int i : {2, 1, 1, 0, 2}) {
            // The sequence 2, 1, 1, 0, 2 triggers index 1 twice in a row, so the second trigger
            // hits an already checked item and must leave it checked.
            Choices()[i]->trigger();
            QCOMPARE(Checked(), QStringList{systems[i]});
            QCOMPARE(m_pDlg->RecipientSystem(), systems[i]);
        }
        // A new window starts from the machine's own again.
        m_pDlg = std::make_unique<CMainDlg>();
        // The new window is built without init's helper, yet the earlier choice must not persist
        // into it.
        QCOMPARE(Checked(), QStringList{QString::fromStdString(NativeRecipientSystem())});
    }

    void aRunSealsTheChosenSystemsStub() {
        // The aarch64 stub exists only where a cross build ran, so the test skips instead of
        // failing when it is absent.
        const std::string foreign = test::BuiltProgram("linux-aarch64/Unsealer.exe");
        if (!QFileInfo::exists(QString::fromStdString(foreign)))
            QSKIP("the linux-aarch64 stub is not built here (no cross compiler)");
        test::TempDir dir;
        test::WriteSampleFile(dir / "src/a.bin", 3000, 1);
        QDir().mkpath(QString::fromStdString(dir / "out"));
        // Registers the programs in the build's bin folder, where the window then looks for each
        // system's stub.
        QVERIFY(RegisterInstalledProgramsIfMissing(LOCKVANE_BIN_DIR));
        Find<QAction>("actionRecipientLinuxAarch64")->trigger();

        auto boxes = Seal(dir / "src", dir / "out");
        QVERIFY(!boxes.empty());
        QCOMPARE(boxes.back().text, QStringLiteral("Encrypted successfully"));
        QCOMPARE(m_pDlg->LastJobOutcome(), std::optional<JobOutcome>(JobOutcome::Succeeded));
        const test::Bytes stub = test::ReadFileBytes(foreign);
        const test::Bytes archive = test::ReadFileBytes(dir / "out/Archive.exe");
        // Sealing writes the chosen stub first and the sealed data after it, so the archive must
        // be longer than the stub and start with its exact bytes.
        QVERIFY(archive.size() > stub.size());
        QVERIFY(std::equal(stub.begin(), stub.end(), archive.begin()));
    }

    void aSystemWhoseProgramsAreMissingIsNamedAndNothingIsSealed() {
        // The registered stub in a folder without other systems' programs.
        test::TempDir install;
        // Only the native stub and merger are copied, so the install folder has no windows-x86_64
        // subfolder for the chosen system.
        QVERIFY(QFile::copy(QString::fromStdString(test::BuiltProgram("Unsealer.exe")),
                            QString::fromStdString(install / "Unsealer.exe")));
        QVERIFY(QFile::copy(QString::fromStdString(test::BuiltProgram("Joiner.exe")),
                            QString::fromStdString(install / "Joiner.exe")));
        QVERIFY(RegisterInstalledProgramsIfMissing(install.Path()));
        test::TempDir dir;
        test::WriteSampleFile(dir / "src/a.bin", 100, 1);
        QDir().mkpath(QString::fromStdString(dir / "out"));
        Find<QAction>("actionRecipientWindowsX86_64")->trigger();

        auto boxes = Seal(dir / "src", dir / "out");
        // Exactly one box: the error, with no "Encrypted successfully" after it.
        QCOMPARE(boxes.size(), std::size_t{1});
        QVERIFY2(boxes[0].text.contains("windows-x86_64 recipients cannot be used"), qPrintable(boxes[0].text));
        QVERIFY2(boxes[0].text.contains(QString::fromStdString(install / "windows-x86_64/Unsealer.exe")),
                 qPrintable(boxes[0].text));
        QCOMPARE(m_pDlg->LastJobOutcome(), std::optional<JobOutcome>(JobOutcome::SetupFailed));
        // The run stops before writing, so no archive file is left behind.
        QVERIFY(!QFileInfo::exists(QString::fromStdString(dir / "out/Archive.exe")));
    }
};

QTEST_MAIN(RecipientMenuTest)
#include "RecipientMenuTest.moc"
