// The main window driven through its real widgets: the item list's order,
// duplicates, Delete and Clear, the passphrase limit, the job's rejections
// with the focus they leave, and whole runs whose archive the real stub
// unpacks.
#include <QAction>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "settings/SettingsStore.h"
#include "ui/ItemListWidget.h"
#include "ui/MainDlg.h"
#include "ui/UiSeams.h"

using namespace lockvane;
using lockvane::guitest::CBoxRecorder;

namespace {

// Counts every event the application delivers while it is installed.
class CEventCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent*) override {
        ++count;
        return false;
    }
};

// The events delivered while the event loop runs for `ms` after a short
// settling time: an idle window gets next to none, a window that keeps
// posting work to itself gets thousands.
int EventsOfASettledLoop(int ms) {
    QTest::qWait(150);
    CEventCounter counter;
    qApp->installEventFilter(&counter);
    QTest::qWait(ms);
    qApp->removeEventFilter(&counter);
    return counter.count;
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CMainDlg> m_pDlg;

    template <typename T>
    T* Find(const char* name) {
        T* widget = m_pDlg->findChild<T*>(QString::fromLatin1(name));
        if (!widget) qFatal("no widget %s", name);
        return widget;
    }
    QLineEdit* Passphrase() { return Find<QLineEdit>("passphraseEdit"); }
    QLineEdit* Destination() { return Find<QLineEdit>("destinationEdit"); }
    CItemListWidget* List() { return Find<CItemListWidget>("itemList"); }
    void Click(const char* button) { QTest::mouseClick(Find<QPushButton>(button), Qt::LeftButton); }

    // Adds through the real buttons, the dialogs answering for the user.
    void AddFiles(const QStringList& files) {
        TestSeams().openFiles = [files](QWidget*) { return files; };
        Click("addFilesButton");
    }
    void AddFolder(const QString& folder) {
        TestSeams().chooseFolder = [folder](QWidget*, const QString&) { return folder; };
        Click("addFolderButton");
    }

private slots:
    void initTestCase() { guitest::IsolateEnvironment(); }

    void init() {
        guitest::ResetSeamsAndSettings();
        m_pDlg = std::make_unique<CMainDlg>();
        m_pDlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_pDlg.get()));
    }

    void cleanup() {
        m_pDlg.reset();
        guitest::ResetSeamsAndSettings();
    }

    void startsWithCaptionLimitsAndFlags() {
        QCOMPARE(m_pDlg->windowTitle(), QStringLiteral("Tessaly Lockvane - Encryption Archive"));
        QCOMPARE(Passphrase()->echoMode(), QLineEdit::Password);
        QCOMPARE(Passphrase()->maxLength(), 56);
        QCOMPARE(m_pDlg->focusWidget(), Passphrase());
        QCOMPARE(m_pDlg->CompressFlag(), 1);
        QCOMPARE(m_pDlg->FtpFlag(), 0);
        QCOMPARE(m_pDlg->SplitArchiveFlag(), 0);
        QCOMPARE(Find<QPushButton>("addFilesButton")->toolTip(), QStringLiteral("Select File(s)"));
        QCOMPARE(Find<QPushButton>("addFolderButton")->toolTip(), QStringLiteral("Select A Folder"));
        QCOMPARE(Find<QPushButton>("browseButton")->toolTip(), QStringLiteral("Browse For DestinationPath"));
        QVERIFY(Find<QPushButton>("encryptButton")->isDefault());
    }

    void passphraseRefusesA57thCharacter() {
        QTest::keyClicks(Passphrase(), QString(57, QLatin1Char('k')));
        QCOMPARE(Passphrase()->text().size(), 56);
    }

    void entriesAreSortedWhateverTheOrderOfAdding() {
        AddFiles({"/data/zeta.txt", "/data/Beta.txt"});
        AddFolder("/data/alpha");
        AddFiles({"/data/beta.txt.bak", "/data/Alpha2"});
        AddFolder("/DATA");
        QCOMPARE(m_pDlg->ItemTexts(), (QStringList{"/DATA", "/data/alpha", "/data/Alpha2", "/data/Beta.txt",
                                                   "/data/beta.txt.bak", "/data/zeta.txt"}));
    }

    // Names are case sensitive here: "Report.txt" and "report.txt" are two
    // files and both are listed; only the very same path is skipped.
    void onlyTheSamePathIsSkippedSilently() {
        CBoxRecorder boxes;
        AddFiles({"/data/Report.txt", "/data/report.txt", "/data/Report.txt"});
        AddFolder("/data/Report.txt");
        AddFiles({"/data/REPORT.txt", "/data/report.txt"});
        AddFolder("/DATA");
        AddFolder("/DATA");
        QCOMPARE(m_pDlg->ItemTexts(),
                 (QStringList{"/DATA", "/data/REPORT.txt", "/data/Report.txt", "/data/report.txt"}));
        QVERIFY(boxes.boxes.empty());
    }

    void cancelledDialogsChangeNothing() {
        AddFiles({"/a"});
        Passphrase()->setText("typed passphrase");
        Destination()->setText("/typed/destination");
        AddFiles({});
        AddFolder(QString());
        TestSeams().chooseFolder = [](QWidget*, const QString&) { return QString(); };
        Click("browseButton");
        QCOMPARE(m_pDlg->ItemTexts(), QStringList{"/a"});
        QCOMPARE(Passphrase()->text(), QStringLiteral("typed passphrase"));
        QCOMPARE(Destination()->text(), QStringLiteral("/typed/destination"));
    }

    void folderBrowsersCarryTheirTitles() {
        QStringList titles;
        TestSeams().chooseFolder = [&](QWidget*, const QString& title) {
            titles << title;
            return QStringLiteral("/chosen/folder");
        };
        Passphrase()->setText("kept while browsing");
        Click("addFolderButton");
        Click("browseButton");
        QCOMPARE(titles, (QStringList{"Select a folder to encrypt ", "Select the folder to store the output file "}));
        QCOMPARE(Destination()->text(), QStringLiteral("/chosen/folder"));
        QCOMPARE(m_pDlg->ItemTexts(), QStringList{"/chosen/folder"});
        QCOMPARE(Passphrase()->text(), QStringLiteral("kept while browsing"));
    }

    void aSelectionTooLongForTheOpenBufferAddsNothing() {
        CBoxRecorder boxes;
        QStringList many;
        for (int i = 0; i < 300; ++i) many << QStringLiteral("/data/file-%1.txt").arg(i, 4, 10, QLatin1Char('0'));
        AddFiles(many);
        QVERIFY(m_pDlg->ItemTexts().isEmpty());
        QCOMPARE(boxes.boxes.size(), std::size_t{1});
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("BUFFER_TOO_SMALL"));
        QCOMPARE(boxes.boxes[0].caption, QStringLiteral("Lockvane"));
        QCOMPARE(boxes.boxes[0].icon, MessageIcon::Warning);
        // A selection that fits is taken whole.
        AddFiles(many.mid(0, 100));
        QCOMPARE(m_pDlg->ItemTexts().size(), 100);
        QCOMPARE(boxes.boxes.size(), std::size_t{1});
    }

    void deleteRemovesOnlyTheCurrentEntry() {
        QTest::keyClick(List(), Qt::Key_Delete);  // an empty list: nothing happens
        AddFiles({"/a", "/b", "/c", "/d"});
        List()->selectAll();
        List()->setCurrentRow(2, QItemSelectionModel::NoUpdate);
        QCOMPARE(List()->selectedItems().size(), 4);
        QTest::keyClick(List(), Qt::Key_Delete);
        QCOMPARE(m_pDlg->ItemTexts(), (QStringList{"/a", "/b", "/d"}));
    }

    void extentGrowsAndIsNeverLowered() {
        const QString longPath = QStringLiteral("/data/") + QString(300, QLatin1Char('x'));
        AddFiles({longPath});
        const int extent = m_pDlg->ListExtent();
        QVERIFY(extent > List()->viewport()->width());
        QVERIFY(List()->horizontalScrollBar()->maximum() > 0);
        List()->setCurrentRow(0);
        QTest::keyClick(List(), Qt::Key_Delete);
        AddFiles({"/short"});
        QCOMPARE(m_pDlg->ListExtent(), extent);
        QVERIFY(List()->horizontalScrollBar()->maximum() >= extent - List()->viewport()->width());
    }

    void clearEmptiesFieldsButKeepsFlagsAndExtent() {
        AddFiles({QStringLiteral("/data/") + QString(200, QLatin1Char('y')), "/b"});
        const int extent = m_pDlg->ListExtent();
        QVERIFY(extent > 0);
        m_pDlg->MenuAction(kIdCompress)->trigger();
        Passphrase()->setText("secret passphrase");
        Destination()->setText("/somewhere");
        Click("clearButton");
        QVERIFY(m_pDlg->ItemTexts().isEmpty());
        QVERIFY(Passphrase()->text().isEmpty());
        QVERIFY(Destination()->text().isEmpty());
        QCOMPARE(m_pDlg->CompressFlag(), 0);
        QVERIFY(!m_pDlg->MenuAction(kIdCompress)->isChecked());
        QCOMPARE(m_pDlg->ListExtent(), extent);
    }

    // Clearing or deleting a path wider than the list keeps its extent; the
    // list must settle with the bar shown, not show and hide it forever.
    void removingALongEntryLeavesTheWindowIdle_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("clear") << "clear" << QStringList();
        QTest::newRow("delete the only entry") << "delete" << QStringList();
        QTest::newRow("delete, a short entry stays") << "delete" << QStringList{"/short"};
    }

    void removingALongEntryLeavesTheWindowIdle() {
        QFETCH(QString, how);
        QFETCH(QStringList, kept);
        // About 80 characters, as typed into the Open dialog.
        const QString longPath = QStringLiteral("/home/someone/Documents/projects/2026/quarterly-reports/") +
                                 QStringLiteral("summary-final-v3.txt");
        AddFiles(QStringList{longPath} + kept);
        QVERIFY(m_pDlg->ListExtent() > List()->viewport()->width());
        if (how == "clear") {
            Click("clearButton");
        } else {
            List()->setFocus();
            List()->setCurrentRow(0);
            QTest::keyClick(List(), Qt::Key_Delete);
        }
        QCOMPARE(m_pDlg->ItemTexts(), kept);
        QVERIFY2(EventsOfASettledLoop(300) < 100, "the window keeps posting events to itself");
        // The kept extent is still reachable, and the window still answers.
        QVERIFY(List()->horizontalScrollBar()->isVisible());
        QVERIFY(List()->horizontalScrollBar()->maximum() >= m_pDlg->ListExtent() - List()->viewport()->width());
        AddFiles({"/after"});
        QVERIFY(m_pDlg->ItemTexts().contains("/after"));
        QVERIFY(EventsOfASettledLoop(300) < 100);
    }

    void rejectionsShowTheirMessageAndLeaveTheFocus_data() {
        QTest::addColumn<QString>("passphrase");
        QTest::addColumn<bool>("withItem");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("selected");
        const int error = static_cast<int>(MessageIcon::Error);
        QTest::newRow("empty passphrase") << "   " << true << "/tmp" << "Password should not be empty"
                                          << "Encryption" << error << "passphraseEdit" << "";
        QTest::newRow("no items") << "long enough" << false << "/tmp" << "No items are found to encrypt"
                                  << "Encryption" << error << "encryptButton" << "";
        QTest::newRow("empty destination") << "long enough" << true << "  " << "Destination path should not be empty"
                                           << "Encryption" << error << "destinationEdit" << "  ";
        QTest::newRow("missing destination")
            << "long enough" << true << "/no/such/folder" << "Please choose the correct destination path"
            << "Encryption" << error << "destinationEdit" << "/no/such/folder";
        QTest::newRow("short passphrase") << "five5" << true << "/tmp"
                                          << "Password should be a minimum of 6 characters." << "Tessaly Lockvane"
                                          << static_cast<int>(MessageIcon::Information) << "passphraseEdit" << "";
    }

    void rejectionsShowTheirMessageAndLeaveTheFocus() {
        QFETCH(QString, passphrase);
        QFETCH(bool, withItem);
        QFETCH(QString, destination);
        QFETCH(QString, text);
        QFETCH(QString, caption);
        QFETCH(int, icon);
        QFETCH(QString, focus);
        QFETCH(QString, selected);
        CBoxRecorder boxes;
        bool askedForName = false;
        TestSeams().saveArchive = [&](QWidget*, const QString&, const QString&, const QString&) {
            askedForName = true;
            return std::optional<QString>();
        };
        if (withItem) AddFiles({"/etc/hostname"});
        Passphrase()->setText(passphrase);
        Destination()->setText(destination);
        List()->setFocus();
        Click("encryptButton");

        QCOMPARE(boxes.boxes.size(), std::size_t{1});
        QCOMPARE(boxes.boxes[0].text, text);
        QCOMPARE(boxes.boxes[0].caption, caption);
        QCOMPARE(static_cast<int>(boxes.boxes[0].icon), icon);
        QCOMPARE(m_pDlg->focusWidget()->objectName(), focus);
        if (focus == "destinationEdit") QCOMPARE(Destination()->selectedText(), selected);
        QVERIFY(!askedForName);
        QVERIFY(!m_pDlg->IsJobRunning());
        // The fields are left as the user typed them.
        QCOMPARE(Passphrase()->text(), passphrase);
        QCOMPARE(Destination()->text(), destination);
    }

    void wholeRunMakesAnArchiveTheStubUnpacks() {
        test::TempDir dir;
        test::WriteSampleFile(dir / "src/one.bin", 5000, 1);
        test::WriteSampleFile(dir / "src/sub/two.bin", 70000, 2);
        test::WriteSampleFile(dir / "src/empty.txt", 0, 3);
        test::WriteSampleFile(dir / "single.dat", 1234, 4);
        QDir().mkpath(QString::fromStdString(dir / "out"));
        QVERIFY(RegisterInstalledProgramsIfMissing(LOCKVANE_BIN_DIR));

        CBoxRecorder boxes;
        QString askedTitle, askedFolder, askedName;
        const QString archive = QString::fromStdString(dir / "out/MyArchive.exe");
        TestSeams().saveArchive = [&](QWidget*, const QString& title, const QString& folder, const QString& name) {
            askedTitle = title;
            askedFolder = folder;
            askedName = name;
            return std::optional<QString>(archive);
        };
        AddFiles({QString::fromStdString(dir / "single.dat")});
        AddFolder(QString::fromStdString(dir / "src"));
        Passphrase()->setText("correct horse");
        Destination()->setText(QString::fromStdString(dir / "out"));
        Click("encryptButton");

        QCOMPARE(askedTitle, QStringLiteral("Confirm the file name for the Encryption Archive"));
        QCOMPARE(askedFolder, QString::fromStdString(dir / "out"));
        QCOMPARE(askedName, QStringLiteral("EncryptionArchive.exe"));
        QCOMPARE(boxes.boxes.size(), std::size_t{1});
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("Encrypted successfully"));
        QCOMPARE(boxes.boxes[0].caption, QStringLiteral("Lockvane"));
        QVERIFY(QFileInfo::exists(archive));
        // The run leaves the window as it was.
        QCOMPARE(m_pDlg->ItemTexts().size(), 2);
        QCOMPARE(Passphrase()->text(), QStringLiteral("correct horse"));
        QVERIFY(!m_pDlg->IsJobRunning());

        test::ProcessOptions options;
        options.env["LOCKVANE_PASSPHRASE"] = "correct horse";
        test::ProcessResult unpacked =
            test::RunProcess({archive.toStdString(), "-C", dir / "unpacked"}, options);
        QCOMPARE(unpacked.exitCode, 0);
        QVERIFY(test::ReadTree(dir / "unpacked/src") == test::ReadTree(dir / "src"));
        QVERIFY(test::ReadFileBytes(dir / "unpacked/single.dat") == test::ReadFileBytes(dir / "single.dat"));
    }

    void cancelInTheProgressWindowStopsTheRun() {
        test::TempDir dir;
        for (int i = 0; i < 60; ++i) test::WriteSampleFile(dir / ("src/f" + std::to_string(i)), 20000, i);
        QDir().mkpath(QString::fromStdString(dir / "out"));
        QVERIFY(RegisterInstalledProgramsIfMissing(LOCKVANE_BIN_DIR));

        CBoxRecorder boxes;
        const QString archive = QString::fromStdString(dir / "out/EncryptionArchive.exe");
        bool cancelPressed = false;
        // Presses Cancel as soon as the progress window is up.
        std::function<void()> pressCancel = [&] {
            auto* progress = m_pDlg->findChild<QProgressDialog*>(QStringLiteral("progressDialog"));
            if (progress && progress->isVisible()) {
                QPushButton* cancel = progress->findChild<QPushButton*>();
                QVERIFY(cancel);
                cancel->click();
                cancelPressed = true;
                return;
            }
            if (m_pDlg->IsJobRunning()) QTimer::singleShot(0, pressCancel);
        };
        TestSeams().saveArchive = [&](QWidget*, const QString&, const QString&, const QString&) {
            QTimer::singleShot(0, pressCancel);
            return std::optional<QString>(archive);
        };
        AddFolder(QString::fromStdString(dir / "src"));
        Passphrase()->setText("correct horse");
        Destination()->setText(QString::fromStdString(dir / "out"));
        Click("encryptButton");

        QVERIFY(cancelPressed);
        QVERIFY(!m_pDlg->IsJobRunning());
        for (const auto& box : boxes.boxes) QVERIFY(box.text != QStringLiteral("Encrypted successfully"));
        QVERIFY(!QFileInfo::exists(archive));
        QCOMPARE(QDir(QString::fromStdString(dir / "out")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }

    void noInputReachesTheWindowDuringARun() {
        test::TempDir dir;
        test::WriteSampleFile(dir / "src/a", 100, 1);
        QDir().mkpath(QString::fromStdString(dir / "out"));
        QVERIFY(RegisterInstalledProgramsIfMissing(LOCKVANE_BIN_DIR));
        CBoxRecorder boxes;
        int clearClicks = 0;
        connect(Find<QPushButton>("clearButton"), &QPushButton::clicked, this, [&] { ++clearClicks; });
        TestSeams().saveArchive = [&](QWidget*, const QString&, const QString&, const QString&) {
            // The user clicks Clear and presses Esc while the run is going.
            QTest::mouseClick(Find<QPushButton>("clearButton"), Qt::LeftButton);
            QTest::keyClick(m_pDlg.get(), Qt::Key_Escape);
            return std::optional<QString>(QString::fromStdString(dir / "out/EncryptionArchive.exe"));
        };
        AddFolder(QString::fromStdString(dir / "src"));
        Passphrase()->setText("correct horse");
        Destination()->setText(QString::fromStdString(dir / "out"));
        Click("encryptButton");
        QCOMPARE(clearClicks, 0);
        QVERIFY(m_pDlg->isVisible());
        QCOMPARE(m_pDlg->ItemTexts().size(), 1);
        QCOMPARE(boxes.boxes.back().text, QStringLiteral("Encrypted successfully"));
    }
};

QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
