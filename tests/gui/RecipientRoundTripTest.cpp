// The desktop program seals for a recipient on another system, and that
// system's own programs give every file back: the Windows stub and merger
// under Wine, the aarch64 ones under QEMU, each as a recipient would run
// them, with the passphrase from the environment or from a file. A split
// run's pieces carry the chosen system's merger, which joins them before
// the stub unseals. Each system's rows are skipped, saying why, where its
// programs are not built or its runner is not installed.
#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "settings/MessageBoxSeam.h"
#include "settings/SettingsStore.h"
#include "ui/MainDlg.h"
#include "ui/UiSeams.h"

using namespace lockvane;
using guitest::CBoxRecorder;

namespace {

const char* const kPassphrase = "correct horse battery";

bool StartsWith(const test::Bytes& file, const test::Bytes& prefix) {
    return file.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), file.begin());
}

// How this machine runs `system`'s programs: the runner's words (empty when
// it is not installed) and the environment it needs.
struct Runner {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    QString name;
};

Runner RunnerFor(const QString& system) {
    Runner runner;
    runner.name = system == QLatin1String("windows-x86_64") ? QStringLiteral("wine")
                                                            : QStringLiteral("qemu-aarch64-static");
    const QString found = QStandardPaths::findExecutable(runner.name);
    if (!found.isEmpty()) runner.words.push_back(found.toStdString());
    if (system == QLatin1String("windows-x86_64")) {
        // The private prefix in the build folder the other Wine tests use,
        // no offer to install Mono or Gecko, no debug chatter.
        auto keep = [&](const char* name, const std::string& value) {
            runner.env[name] = qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name).toStdString() : value;
        };
        keep("WINEPREFIX", std::string(LOCKVANE_BIN_DIR) + "/../wine-prefix");
        keep("WINEDLLOVERRIDES", "mscoree,mshtml=");
        keep("WINEDEBUG", "-all");
    }
    return runner;
}

}  // namespace

class RecipientRoundTripTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CMainDlg> m_pDlg;

    template <typename T>
    T* Find(const char* name) {
        return guitest::FindChild<T>(m_pDlg.get(), name);
    }

private slots:
    void initTestCase() { guitest::IsolateEnvironment(); }

    void init() { m_pDlg = guitest::ShowUnregisteredWindow<CMainDlg>(); }
    void cleanup() {
        m_pDlg.reset();
        guitest::ResetSeamsAndSettings();
    }

    // Both archive formats and both passphrase sources meet each system.
    void everyFileComesBackOnTheRecipientsSystem_data() {
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("split");
        QTest::addColumn<bool>("format2");
        QTest::addColumn<bool>("passphraseFile");
        QTest::newRow("windows-x86_64") << "windows-x86_64" << "actionRecipientWindowsX86_64" << false << false
                                        << false;
        QTest::newRow("windows-x86_64 split") << "windows-x86_64" << "actionRecipientWindowsX86_64" << true << true
                                              << true;
        QTest::newRow("linux-aarch64") << "linux-aarch64" << "actionRecipientLinuxAarch64" << false << true << true;
        QTest::newRow("linux-aarch64 split") << "linux-aarch64" << "actionRecipientLinuxAarch64" << true << false
                                             << false;
    }

    void everyFileComesBackOnTheRecipientsSystem() {
        QFETCH(QString, system);
        QFETCH(QString, action);
        QFETCH(bool, split);
        QFETCH(bool, format2);
        QFETCH(bool, passphraseFile);
        const std::string stubPath = test::BuiltProgram(system.toStdString() + "/Unsealer.exe");
        const std::string mergerPath = test::BuiltProgram(system.toStdString() + "/Joiner.exe");
        for (const std::string& program : {stubPath, mergerPath})
            if (!QFileInfo::exists(QString::fromStdString(program)))
                QSKIP(qPrintable(system + " programs are not built here (no " + QString::fromStdString(program) +
                                 "): the cross compiler or its libraries are missing"));
        const Runner runner = RunnerFor(system);
        if (runner.words.empty())
            QSKIP(qPrintable("cannot run " + system + " programs here: " + runner.name + " is not installed"));

        // A small tree: nested folders, an empty file, one that compresses
        // and one that does not, several hundred KB in all so a split run
        // makes a few pieces.
        test::TempDir dir;
        test::WriteSampleFile(dir / "src/random.bin", 300000, 1);
        test::WriteSampleFile(dir / "src/deep/er/small.dat", 777, 2);
        test::WriteFileText(dir / "src/deep/notes.txt", std::string(200000, 'n') + "end\n");
        test::WriteSampleFile(dir / "src/empty.txt", 0, 3);
        QDir().mkpath(QString::fromStdString(dir / "out"));
        QVERIFY(RegisterInstalledProgramsIfMissing(LOCKVANE_BIN_DIR));

        // The window: the recipient's system, the options, a run.
        Find<QAction>(action.toLatin1().constData())->trigger();
        QCOMPARE(m_pDlg->RecipientSystem(), system);
        if (split) {
            g_splitSizeKB = 300;
            g_splitBaseName = "part";
            m_pDlg->MenuAction(kIdSplitArchive)->trigger();
            QCOMPARE(m_pDlg->SplitArchiveFlag(), 1);
        }
        if (format2) {
            m_pDlg->MenuAction(kIdStrongEncryption)->trigger();
            QCOMPARE(m_pDlg->StrongEncryptionFlag(), 1);
        }
        CBoxRecorder boxes;
        SetMessageBoxActionHandler([](const QString&) { return false; });
        const QString archiveName = QString::fromStdString(dir / "out/Archive.exe");
        TestSeams().saveArchive = [archiveName](QWidget*, const QString&, const QString&, const QString&) {
            return std::optional<QString>(archiveName);
        };
        TestSeams().chooseFolder = [&](QWidget*, const QString&) { return QString::fromStdString(dir / "src"); };
        QTest::mouseClick(Find<QPushButton>("addFolderButton"), Qt::LeftButton);
        Find<QLineEdit>("passphraseEdit")->setText(kPassphrase);
        Find<QLineEdit>("destinationEdit")->setText(QString::fromStdString(dir / "out"));
        QTest::mouseClick(Find<QPushButton>("encryptButton"), Qt::LeftButton);
        SetMessageBoxActionHandler({});
        QCOMPARE(m_pDlg->LastJobOutcome(), std::optional<JobOutcome>(JobOutcome::Succeeded));
        QCOMPARE(boxes.boxes.size(), std::size_t{1});  // no warning about any name
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("Encrypted successfully"));

        // The recipient's side, run only through that system's runner.
        test::ProcessOptions options;
        options.env = runner.env;
        options.workingDirectory = dir / "out";
        options.timeoutSeconds = 300;
        auto run = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), runner.words.begin(), runner.words.end());
            return test::RunProcess(argv, options);
        };
        std::string archive = archiveName.toStdString();
        if (split) {
            // Pieces and the chosen system's merger, nothing else.
            const QStringList outputs = QDir(QString::fromStdString(dir / "out")).entryList(QDir::Files);
            QVERIFY2(outputs.contains("PieceJoiner.exe") && outputs.contains("1_part.exe") &&
                         outputs.contains("2_part.exe") && !outputs.contains("EncryptionArchive.exe"),
                     qPrintable(outputs.join(", ")));
            QVERIFY(StartsWith(test::ReadFileBytes(dir / "out/PieceJoiner.exe"), test::ReadFileBytes(mergerPath)));
            const test::ProcessResult joined = run({dir / "out/PieceJoiner.exe"});
            QVERIFY2(joined.exitCode == 0, qPrintable(QString::fromStdString(joined.out + joined.err)));
            archive = dir / "out/EncryptionArchive.exe";
        }
        QVERIFY(StartsWith(test::ReadFileBytes(archive), test::ReadFileBytes(stubPath)));

        std::vector<std::string> unseal = {archive, "-C", dir / "back"};
        if (passphraseFile) {
            test::WriteFileText(dir / "passphrase.txt", std::string(kPassphrase) + "\n");
            unseal.insert(unseal.end(), {"--passphrase-file", dir / "passphrase.txt"});
            options.unsetEnv.push_back("LOCKVANE_PASSPHRASE");
        } else {
            options.env["LOCKVANE_PASSPHRASE"] = kPassphrase;
        }
        const test::ProcessResult unsealed = run(unseal);
        QVERIFY2(unsealed.exitCode == 0, qPrintable(QString::fromStdString(unsealed.out + unsealed.err)));
        const auto back = test::ReadTree(dir / "back/src");
        QCOMPARE(back.size(), std::size_t{4});
        QVERIFY(back == test::ReadTree(dir / "src"));
        QVERIFY(QFileInfo(QString::fromStdString(dir / "back/src/empty.txt")).isFile());
    }
};

QTEST_MAIN(RecipientRoundTripTest)
#include "RecipientRoundTripTest.moc"
