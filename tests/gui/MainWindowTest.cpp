// The main window driven through its real widgets: the item list's order,
// duplicates, Delete and Clear, the passphrase limit, the job's rejections
// with the focus they leave, and whole runs whose archive the real stub
// unpacks.
#include <QAction>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QtTest>
#include <memory>
#include <system_error>

#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "settings/MessageBoxSeam.h"
#include "settings/SettingsDlg.h"
#include "settings/SettingsStore.h"
#include "ui/AboutDlg.h"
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
    // Returning false lets every event reach its target unchanged; the filter only counts.
    bool eventFilter(QObject*, QEvent*) override {
        ++count;
        return false;
    }
};

// The events delivered while the event loop runs for `ms` after a short
// settling time: an idle window gets next to none, a window that keeps
// posting work to itself gets thousands.
int EventsOfASettledLoop(int ms) {
    // Lets work posted by the preceding step drain first, so only events that keep coming are
    // counted.
    QTest::qWait(150);
    CEventCounter counter;
    // Installed on the application, the filter sees events for every object, not just the window.
    qApp->installEventFilter(&counter);
    QTest::qWait(ms);
    qApp->removeEventFilter(&counter);
    return counter.count;
}

// A drag from a file manager: the files as text/uri-list.
std::unique_ptr<QMimeData> UriList(const QList<QUrl>& urls) {
    auto data = std::make_unique<QMimeData>();
    data->setUrls(urls);
    return data;
}

}  // namespace

// Every private slot is a test case. QtTest calls init before each case and cleanup after it, so
// each case gets a fresh main window in m_pDlg.
class MainWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CMainDlg> m_pDlg;

    template <typename T>
    T* Find(const char* name) {
        // Stops the whole test program, naming the child, if the window has no widget by that
        // name.
        return guitest::FindChild<T>(m_pDlg.get(), name);
    }
    QLineEdit* Passphrase() { return Find<QLineEdit>("passphraseEdit"); }
    QLineEdit* Destination() { return Find<QLineEdit>("destinationEdit"); }
    CItemListWidget* List() { return Find<CItemListWidget>("itemList"); }
    void Click(const char* button) { QTest::mouseClick(Find<QPushButton>(button), Qt::LeftButton); }

    // Adds through the real buttons, the dialogs answering for the user.
    void AddFiles(const QStringList& files) {
        // The paths need not exist: the seam answers for the Open dialog, and the list takes the
        // paths as given.
        TestSeams().openFiles = [files](QWidget*) { return files; };
        Click("addFilesButton");
    }
    void AddFolder(const QString& folder) {
        // The title argument is ignored here; folderBrowsersCarryTheirTitles checks it.
        TestSeams().chooseFolder = [folder](QWidget*, const QString&) { return folder; };
        Click("addFolderButton");
    }

private slots:
    // Runs once, before any window is built, so every case shares the isolated settings and
    // runtime folder.
    void initTestCase() { guitest::IsolateEnvironment(); }

    void init() {
        guitest::ResetSeamsAndSettings();
        // Seams are reset before the window is built, so it never starts with an earlier case's
        // stubs.
        m_pDlg = std::make_unique<CMainDlg>();
        m_pDlg->show();
        // Focus and geometry checks need a window that is actually on screen.
        QVERIFY(QTest::qWaitForWindowExposed(m_pDlg.get()));
    }

    void cleanup() {
        // The window is destroyed before the seams and settings are cleared.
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

    // The expected order shows a case-insensitive comparison. "/DATA" comes first because it is a
    // prefix of "/data/…", and "/data/alpha" comes before "/data/Alpha2" although 'A' < 'a' by
    // byte.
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
        // A path repeated in one selection is also listed once.
        AddFiles({"/data/Report.txt", "/data/report.txt", "/data/Report.txt"});
        // A folder whose path equals a listed file's path is the same entry and is skipped.
        AddFolder("/data/Report.txt");
        AddFiles({"/data/REPORT.txt", "/data/report.txt"});
        AddFolder("/DATA");
        AddFolder("/DATA");
        // The four names tie case-insensitively, so the tie is settled by byte order. 'E' (0x45)
        // before 'e' sorts "REPORT" ahead of "Report", and 'R' before 'r' sorts "Report" ahead of
        // "report".
        QCOMPARE(m_pDlg->ItemTexts(),
                 (QStringList{"/DATA", "/data/REPORT.txt", "/data/Report.txt", "/data/report.txt"}));
        // Skipping duplicates shows no message.
        QVERIFY(boxes.boxes.empty());
    }

    void cancelledDialogsChangeNothing() {
        AddFiles({"/a"});
        Passphrase()->setText("typed passphrase");
        Destination()->setText("/typed/destination");
        // An empty list from Open, or an empty folder name, means the user cancelled.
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
        // The titles are compared exactly, trailing spaces included.
        QCOMPARE(titles, (QStringList{"Select a folder to encrypt ", "Select the folder to store the output file "}));
        QCOMPARE(Destination()->text(), QStringLiteral("/chosen/folder"));
        QCOMPARE(m_pDlg->ItemTexts(), QStringList{"/chosen/folder"});
        QCOMPARE(Passphrase()->text(), QStringLiteral("kept while browsing"));
    }

    void aSelectionTooLongForTheOpenBufferAddsNothing() {
        CBoxRecorder boxes;
        QStringList many;
        // Each path "/data/file-0000.txt" is 19 characters. Three hundred of them (5700 characters
        // before separators) are too many, while 100 (1900) fit.
        for (int i = 0; i < 300; ++i) many << QStringLiteral("/data/file-%1.txt").arg(i, 4, 10, QLatin1Char('0'));
        AddFiles(many);
        // An oversized selection is refused whole, not cut to what fits.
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
        // A path wider than the viewport raises the list's horizontal extent and gives the scroll
        // bar a range.
        QVERIFY(extent > List()->viewport()->width());
        QVERIFY(List()->horizontalScrollBar()->maximum() > 0);
        List()->setCurrentRow(0);
        QTest::keyClick(List(), Qt::Key_Delete);
        AddFiles({"/short"});
        // The extent stays at the widest entry ever listed, even after that entry is gone and only
        // short ones remain.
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
        // `how` picks Clear or the Delete key; `kept` lists what the list should hold afterwards.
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
        // The row is only useful if the long path really overflows the list.
        QVERIFY(m_pDlg->ListExtent() > List()->viewport()->width());
        if (how == "clear") {
            Click("clearButton");
        } else {
            List()->setFocus();
            List()->setCurrentRow(0);
            QTest::keyClick(List(), Qt::Key_Delete);
        }
        QCOMPARE(m_pDlg->ItemTexts(), kept);
        // Fewer than 100 events in 300 ms means the window is idle. A list that kept showing and
        // hiding its scroll bar would post thousands.
        QVERIFY2(EventsOfASettledLoop(300) < 100, "the window keeps posting events to itself");
        // The kept extent is still reachable, and the window still answers.
        QVERIFY(List()->horizontalScrollBar()->isVisible());
        // The kept extent is still reachable by scrolling.
        QVERIFY(List()->horizontalScrollBar()->maximum() >= m_pDlg->ListExtent() - List()->viewport()->width());
        AddFiles({"/after"});
        QVERIFY(m_pDlg->ItemTexts().contains("/after"));
        // Adding an entry afterwards must not start the loop either.
        QVERIFY(EventsOfASettledLoop(300) < 100);
    }

    // Dropped files and folders join the list by the Add buttons' rules,
    // on the list or anywhere on the window; other drags are refused.
    void droppedFilesAndFoldersAreAdded() {
        // Real files on disk. "Report.txt" and "report.txt" are distinct only on a case-sensitive
        // file system.
        test::TempDir dir;
        test::WriteSampleFile(dir / "Report.txt", 10, 1);
        test::WriteSampleFile(dir / "report.txt", 10, 2);
        test::WriteSampleFile(dir / "folder/inside", 10, 3);
        const QString report = QString::fromStdString(dir / "Report.txt");
        const QString lower = QString::fromStdString(dir / "report.txt");
        const QString folder = QString::fromStdString(dir / "folder");
        Passphrase()->setText("typed before the drop");

        // The web address rides along with two local paths; the drag is still accepted and only
        // the local paths are added.
        auto files = UriList({QUrl::fromLocalFile(report), QUrl::fromLocalFile(folder),
                              QUrl(QStringLiteral("https://example.com/x"))});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, files.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(List()->viewport(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, files.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(List()->viewport(), &drop);
        // "folder" sorts before "Report.txt" case-insensitively, and the web address left no
        // entry.
        QCOMPARE(m_pDlg->ItemTexts(), (QStringList{folder, report}));

        // On the window itself; the same path again is skipped.
        auto more = UriList({QUrl::fromLocalFile(lower), QUrl::fromLocalFile(report)});
        QDragEnterEvent windowEnter(QPoint(5, 5), Qt::CopyAction, more.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_pDlg.get(), &windowEnter);
        QVERIFY(windowEnter.isAccepted());
        QDropEvent windowDrop(QPointF(5, 5), Qt::CopyAction, more.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_pDlg.get(), &windowDrop);
        // The lower-case name is new; "Report.txt" was already listed and is skipped. The case tie
        // puts "Report" before "report".
        QCOMPARE(m_pDlg->ItemTexts(), (QStringList{folder, report, lower}));
        // Dropping changes the list only.
        QCOMPARE(Passphrase()->text(), QStringLiteral("typed before the drop"));

        auto web = UriList({QUrl(QStringLiteral("https://example.com/file.txt"))});
        QDragEnterEvent webEnter(QPoint(5, 5), Qt::CopyAction, web.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_pDlg.get(), &webEnter);
        // A drag that holds no local file is refused as it enters.
        QVERIFY(!webEnter.isAccepted());
    }

    void contextMenuRemovesTheSelectionOrClearsTheList() {
        // The caller owns the returned menu, which is why each one is deleted here.
        QMenu* empty = List()->CreateContextMenu();
        QCOMPARE(empty->actions().size(), 2);
        QCOMPARE(empty->actions()[0]->text(), QStringLiteral("&Remove"));
        QCOMPARE(empty->actions()[1]->text(), QStringLiteral("&Clear"));
        // On an empty list both Remove and Clear are disabled.
        QVERIFY(!empty->actions()[0]->isEnabled());
        QVERIFY(!empty->actions()[1]->isEnabled());
        delete empty;

        AddFiles({"/a", "/b", "/c", "/d"});
        Passphrase()->setText("kept passphrase");
        Destination()->setText("/kept");
        List()->item(1)->setSelected(true);
        // Selects "/b" and "/d" without moving the current row; Remove must take both.
        List()->item(3)->setSelected(true);
        QMenu* menu = List()->CreateContextMenu();
        QVERIFY(menu->actions()[0]->isEnabled());
        menu->actions()[0]->trigger();
        QCOMPARE(m_pDlg->ItemTexts(), (QStringList{"/a", "/c"}));
        delete menu;
        menu = List()->CreateContextMenu();
        // The second action, Clear, empties the whole list.
        menu->actions()[1]->trigger();
        QVERIFY(m_pDlg->ItemTexts().isEmpty());
        delete menu;
        // The list's menu acts on the list only.
        QCOMPARE(Passphrase()->text(), QStringLiteral("kept passphrase"));
        QCOMPARE(Destination()->text(), QStringLiteral("/kept"));
    }

    void aCutOffEntryShowsItsFullPathInATooltip() {
        const QString longPath = QStringLiteral("/data/") + QString(150, QLatin1Char('w')) + QStringLiteral("/end.txt");
        AddFiles({longPath, "/short"});
        QListWidgetItem* longItem = List()->findItems(longPath, Qt::MatchExactly).first();
        QListWidgetItem* shortItem = List()->findItems("/short", Qt::MatchExactly).first();
        // Only an entry wider than the viewport counts as cut off.
        QVERIFY(List()->IsCutOff(longItem));
        QVERIFY(!List()->IsCutOff(shortItem));
        const QPoint at = List()->visualItemRect(longItem).center();
        // A tooltip help event at the centre of the long item, as a hovering mouse would produce.
        QHelpEvent help(QEvent::ToolTip, at, List()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(List()->viewport(), &help);
        // Polls until the tooltip text matches, so a tooltip shown after a delay still passes.
        QTRY_COMPARE(QToolTip::text(), longPath);
        QToolTip::hideText();
    }

    void anEmptyListShowsThatItHasTheFocus() {
        Passphrase()->setFocus();
        QApplication::processEvents();
        // The empty viewport is captured without focus, then with it. The two images must differ,
        // so some focus mark is drawn even with no rows.
        const QImage without = List()->viewport()->grab().toImage();
        List()->setFocus();
        QApplication::processEvents();
        QVERIFY(List()->hasFocus());
        QVERIFY(List()->viewport()->grab().toImage() != without);
    }

    void keyboardShortcutsQuitAndOpenAbout() {
        // Ctrl+Q and F1 work as shortcuts without changing the menu texts, whose mnemonics stay as
        // they are.
        QCOMPARE(m_pDlg->MenuAction(kIdExit)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
        QCOMPARE(m_pDlg->MenuAction(kIdAbout)->shortcut(), QKeySequence(Qt::Key_F1));
        // Menu texts stay as they were.
        QCOMPARE(m_pDlg->MenuAction(kIdExit)->text(), QStringLiteral("E&xit"));
        QCOMPARE(m_pDlg->MenuAction(kIdAbout)->text(), QStringLiteral("About Lock&vane..."));

        m_pDlg->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_pDlg.get()));
        bool sawAbout = false;
        // The about dialog is modal, so the key click below returns only after it closes. This
        // zero-delay timer fires inside the dialog's own event loop, notes that it opened and
        // accepts it.
        QTimer::singleShot(0, this, [&] {
            auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
            sawAbout = about != nullptr;
            if (about) about->accept();
        });
        QTest::keyClick(Passphrase(), Qt::Key_F1);
        QVERIFY(sawAbout);

        m_pDlg->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_pDlg.get()));
        QSignalSpy finished(m_pDlg.get(), &QDialog::finished);
        // Ctrl+Q ends the main window with Rejected, and does so exactly once.
        QTest::keyClick(Passphrase(), Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].toInt(), int(QDialog::Rejected));
    }

    void everyWindowCarriesTheApplicationIcon() {
        QVERIFY(!QApplication::windowIcon().isNull());
        CSettingsDlg settings(0, m_pDlg.get());
        CAboutDlg about(m_pDlg.get());
        QMessageBox box(QMessageBox::Information, "caption", "text", QMessageBox::Ok, m_pDlg.get());
        // The application icon must be set and inherited by the main window, the settings and
        // about dialogs, and a plain message box.
        for (QWidget* window : {static_cast<QWidget*>(m_pDlg.get()), static_cast<QWidget*>(&settings),
                                static_cast<QWidget*>(&about), static_cast<QWidget*>(&box)})
            QVERIFY2(!window->windowIcon().isNull(), window->metaObject()->className());
    }

    // The settings dialog belongs to the main window and opens over it.
    void settingsDialogOpensOverTheMainWindow() {
        QWidget* parent = nullptr;
        QPoint offset;
        // Runs inside the settings dialog's modal loop. It records the dialog's parent and its
        // centre offset from the main window, then rejects it so the trigger below returns.
        QTimer::singleShot(0, this, [&] {
            auto* settings = qobject_cast<CSettingsDlg*>(QApplication::activeModalWidget());
            if (!settings) return;
            parent = settings->parentWidget();
            offset = settings->geometry().center() - m_pDlg->geometry().center();
            settings->reject();
        });
        m_pDlg->MenuAction(kIdSettings)->trigger();
        QCOMPARE(parent, static_cast<QWidget*>(m_pDlg.get()));
        // Within 4 pixels counted as |dx| + |dy|.
        QVERIFY(offset.manhattanLength() <= 4);
    }

    void aJobThreadThatCannotStartEndsInAMessage() {
        CBoxRecorder boxes;
        bool askedForName = false;
        TestSeams().saveArchive = [&](QWidget*, const QString&, const QString&, const QString&) {
            askedForName = true;
            return std::optional<QString>();
        };
        // Thread creation fails with a std::system_error; the window must turn that into a message
        // rather than let it escape.
        TestSeams().startJobThread = [](std::function<void()>) -> std::thread {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        };
        AddFiles({"/etc/hostname"});
        Passphrase()->setText("correct horse");
        Destination()->setText("/tmp");
        Click("encryptButton");

        QCOMPARE(boxes.boxes.size(), std::size_t{1});
        QVERIFY(boxes.boxes[0].text.startsWith(QLatin1String(kRunNotStarted)));
        QCOMPARE(boxes.boxes[0].caption, QStringLiteral("Lockvane"));
        QCOMPARE(boxes.boxes[0].icon, MessageIcon::Error);
        // The save dialog is never reached, and the failed start leaves no outcome at all.
        QVERIFY(!askedForName);
        QVERIFY(!m_pDlg->IsJobRunning());
        QVERIFY(!m_pDlg->LastJobOutcome());
        // The window takes input again, and the next run starts.
        Click("clearButton");
        QVERIFY(m_pDlg->ItemTexts().isEmpty());
        // An empty seam restores real thread creation. Clear emptied the passphrase, so the next
        // click is rejected over the passphrase, and that counts as a Rejected outcome.
        TestSeams().startJobThread = {};
        Click("encryptButton");
        QCOMPARE(boxes.boxes.size(), std::size_t{2});
        QCOMPARE(boxes.boxes[1].text, QStringLiteral("Password should not be empty"));
        QCOMPARE(m_pDlg->LastJobOutcome(), std::optional<JobOutcome>(JobOutcome::Rejected));
    }

    // The progress window opens centred over the main window at its final
    // size, with its own caption, and names the file by its path on disk.
    void progressWindowIsCentredAndNamesTheFileByItsPath() {
        test::TempDir dir;
        // Forty 30000-byte files keep the run going long enough for the progress window to be
        // watched.
        for (int i = 0; i < 40; ++i) test::WriteSampleFile(dir / ("src/sub/f" + std::to_string(i)), 30000, i);
        QDir().mkpath(QString::fromStdString(dir / "out"));
        // The run needs the programs from the build's binary folder registered in the isolated
        // settings.
        QVERIFY(RegisterInstalledProgramsIfMissing(LOCKVANE_BIN_DIR));
        m_pDlg->move(300, 200);
        QApplication::processEvents();

        CBoxRecorder boxes;
        QString caption;
        QRect firstShown;
        QStringList labels;
        // Watches the progress window from its first show to the end of the run.
        std::function<void()> watch = [&] {
            auto* progress = m_pDlg->findChild<QProgressDialog*>(QStringLiteral("progressDialog"));
            if (progress && progress->isVisible()) {
                if (firstShown.isNull()) {
                    firstShown = progress->geometry();
                    caption = progress->windowTitle();
                }
                if (QLabel* label = progress->findChild<QLabel*>()) labels << label->text();
            }
            if (m_pDlg->IsJobRunning()) QTimer::singleShot(1, watch);
        };
        TestSeams().saveArchive = [&](QWidget*, const QString&, const QString&, const QString&) {
            // The watcher starts from the save seam, so its first tick comes once the run is under
            // way.
            QTimer::singleShot(0, watch);
            return std::optional<QString>(QString::fromStdString(dir / "out/EncryptionArchive.exe"));
        };
        AddFolder(QString::fromStdString(dir / "src"));
        Passphrase()->setText("correct horse");
        Destination()->setText(QString::fromStdString(dir / "out"));
        Click("encryptButton");

        // The assertions after the click rely on Click returning only once the run has ended.
        QCOMPARE(boxes.boxes.back().text, QStringLiteral("Encrypted successfully"));
        QVERIFY(!firstShown.isNull());
        QCOMPARE(caption, QString::fromLatin1(kProgressCaption));
        QVERIFY(caption != m_pDlg->windowTitle());
        // Centred within 4 pixels (|dx| + |dy|) of the main window's centre, already at its final
        // size when first shown.
        QVERIFY2((firstShown.center() - m_pDlg->geometry().center()).manhattanLength() <= 4,
                 qPrintable(QString("%1,%2").arg(firstShown.x()).arg(firstShown.y())));
        const QString expectedStart = QString::fromStdString(dir / "src/sub/f");
        bool sawPath = false;
        for (const QString& label : labels) {
            // Labels show paths with forward slashes only. At least one must name a source file by
            // its full path on disk.
            QVERIFY2(!label.contains(QLatin1Char('\\')), qPrintable(label));
            sawPath = sawPath || label.startsWith(expectedStart);
        }
        QVERIFY2(sawPath, qPrintable(labels.join(" | ")));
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
        // The columns are: passphrase typed, whether one item is added, destination typed, the
        // expected box's text, caption and icon, the object name that should then hold focus, and
        // the destination's selected text when focus goes there.
        const int error = static_cast<int>(MessageIcon::Error);
        // A passphrase of spaces only counts as empty.
        QTest::newRow("empty passphrase") << "   " << true << "/tmp" << "Password should not be empty"
                                          << "Encryption" << error << "passphraseEdit" << "";
        QTest::newRow("no items") << "long enough" << false << "/tmp" << "No items are found to encrypt"
                                  << "Encryption" << error << "encryptButton" << "";
        // A destination of spaces counts as empty, and the whole field, spaces included, is
        // selected.
        QTest::newRow("empty destination") << "long enough" << true << "  " << "Destination path should not be empty"
                                           << "Encryption" << error << "destinationEdit" << "  ";
        QTest::newRow("missing destination")
            << "long enough" << true << "/no/such/folder" << "Please choose the correct destination path"
            << "Encryption" << error << "destinationEdit" << "/no/such/folder";
        // A five-character passphrase is refused with a different caption and an Information icon,
        // not an Error.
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
        // Focus starts on the list, so the focus checked below was placed by the rejection or by
        // the click itself.
        List()->setFocus();
        Click("encryptButton");

        QCOMPARE(boxes.boxes.size(), std::size_t{1});
        QCOMPARE(boxes.boxes[0].text, text);
        QCOMPARE(boxes.boxes[0].caption, caption);
        QCOMPARE(static_cast<int>(boxes.boxes[0].icon), icon);
        QCOMPARE(m_pDlg->focusWidget()->objectName(), focus);
        if (focus == "destinationEdit") QCOMPARE(Destination()->selectedText(), selected);
        // A rejected run never asks for the archive's name and does not start a job.
        QVERIFY(!askedForName);
        QVERIFY(!m_pDlg->IsJobRunning());
        // The fields are left as the user typed them.
        QCOMPARE(Passphrase()->text(), passphrase);
        QCOMPARE(Destination()->text(), destination);
    }

    void wholeRunMakesAnArchiveTheStubUnpacks() {
        test::TempDir dir;
        test::WriteSampleFile(dir / "src/one.bin", 5000, 1);
        // Besides a small file and an empty one, a 70000-byte file is included.
        test::WriteSampleFile(dir / "src/sub/two.bin", 70000, 2);
        test::WriteSampleFile(dir / "src/empty.txt", 0, 3);
        test::WriteSampleFile(dir / "single.dat", 1234, 4);
        QDir().mkpath(QString::fromStdString(dir / "out"));
        QVERIFY(RegisterInstalledProgramsIfMissing(LOCKVANE_BIN_DIR));

        CBoxRecorder boxes;
        QStringList offered;
        // Answers the success box's extra action as if pressed. The openUrl seam records what
        // would have opened.
        SetMessageBoxActionHandler([&](const QString& action) {
            offered << action;
            return true;
        });
        std::vector<QUrl> opened;
        TestSeams().openUrl = [&](const QUrl& url) { opened.push_back(url); };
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
        // The save dialog is offered the destination folder and the default name
        // "EncryptionArchive.exe".
        QCOMPARE(askedName, QStringLiteral("EncryptionArchive.exe"));
        QCOMPARE(boxes.boxes.size(), std::size_t{1});
        QCOMPARE(boxes.boxes[0].text, QStringLiteral("Encrypted successfully"));
        QCOMPARE(boxes.boxes[0].caption, QStringLiteral("Lockvane"));
        QVERIFY(QFileInfo::exists(archive));
        QCOMPARE(m_pDlg->LastJobOutcome(), std::optional<JobOutcome>(JobOutcome::Succeeded));
        // The success box offers the folder that holds the archive.
        QCOMPARE(offered, QStringList{"Open Folder"});
        QCOMPARE(opened.size(), std::size_t{1});
        QCOMPARE(opened[0], QUrl::fromLocalFile(QString::fromStdString(dir / "out")));
        SetMessageBoxActionHandler({});
        // The run leaves the window as it was.
        QCOMPARE(m_pDlg->ItemTexts().size(), 2);
        QCOMPARE(Passphrase()->text(), QStringLiteral("correct horse"));
        QVERIFY(!m_pDlg->IsJobRunning());

        test::ProcessOptions options;
        // The archive runs as a program, with the passphrase in LOCKVANE_PASSPHRASE and -C naming
        // the folder to unpack into.
        options.env["LOCKVANE_PASSPHRASE"] = "correct horse";
        test::ProcessResult unpacked =
            test::RunProcess({archive.toStdString(), "-C", dir / "unpacked"}, options);
        QCOMPARE(unpacked.exitCode, 0);
        // The added folder unpacks under its own name and the single file at the top, both byte
        // for byte.
        QVERIFY(test::ReadTree(dir / "unpacked/src") == test::ReadTree(dir / "src"));
        QVERIFY(test::ReadFileBytes(dir / "unpacked/single.dat") == test::ReadFileBytes(dir / "single.dat"));
    }

    // A split run asks no name; its pieces go to the destination, and that is
    // the folder the success box opens.
    void splitRunOffersTheDestinationFolder() {
        test::TempDir dir;
        test::WriteSampleFile(dir / "src/a.bin", 9000, 1);
        QDir().mkpath(QString::fromStdString(dir / "out"));
        QVERIFY(RegisterInstalledProgramsIfMissing(LOCKVANE_BIN_DIR));
        // A 4 KB piece size splits the 9000-byte file across pieces named after "part"; the first
        // is "1_part.exe".
        g_splitSizeKB = 4;
        g_splitBaseName = "part";
        m_pDlg->MenuAction(kIdSplitArchive)->trigger();
        QCOMPARE(m_pDlg->SplitArchiveFlag(), 1);

        CBoxRecorder boxes;
        SetMessageBoxActionHandler([](const QString&) { return true; });
        std::vector<QUrl> opened;
        TestSeams().openUrl = [&](const QUrl& url) { opened.push_back(url); };
        AddFolder(QString::fromStdString(dir / "src"));
        Passphrase()->setText("correct horse");
        Destination()->setText(QString::fromStdString(dir / "out"));
        Click("encryptButton");

        QCOMPARE(boxes.boxes.back().text, QStringLiteral("Encrypted successfully"));
        QVERIFY(QFileInfo::exists(QString::fromStdString(dir / "out/1_part.exe")));
        QCOMPARE(opened.size(), std::size_t{1});
        QCOMPARE(opened[0], QUrl::fromLocalFile(QString::fromStdString(dir / "out")));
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
            // Polls on zero-delay timers until the progress window is visible, then presses its
            // Cancel button.
            auto* progress = m_pDlg->findChild<QProgressDialog*>(QStringLiteral("progressDialog"));
            if (progress && progress->isVisible()) {
                QPushButton* cancel = progress->findChild<QPushButton*>();
                QVERIFY(cancel);
                cancel->click();
                // The request is set at once, not when the run next looks.
                QVERIFY(m_pDlg->IsCancelRequested());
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
        QCOMPARE(m_pDlg->LastJobOutcome(), std::optional<JobOutcome>(JobOutcome::Cancelled));
        for (const auto& box : boxes.boxes) QVERIFY(box.text != QStringLiteral("Encrypted successfully"));
        QVERIFY(!QFileInfo::exists(archive));
        // Nothing may be left in the output folder, not even a hidden partial file.
        QCOMPARE(QDir(QString::fromStdString(dir / "out")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }

    // One large file: Cancel stops the run inside the file, and the run ends
    // cancelled with nothing written and no word of success.
    void cancelDuringASingleLargeFile() {
        test::TempDir dir;
        // A single 48 MB file, so the cancel lands inside one file rather than between files.
        test::WriteSampleFile(dir / "large.bin", 48 << 20, 7);
        QDir().mkpath(QString::fromStdString(dir / "out"));
        QVERIFY(RegisterInstalledProgramsIfMissing(LOCKVANE_BIN_DIR));
        m_pDlg->MenuAction(kIdCompress)->trigger();  // stored: the file is read and sealed as it is

        CBoxRecorder boxes;
        bool cancelPressed = false;
        std::function<void()> pressCancel = [&] {
            auto* progress = m_pDlg->findChild<QProgressDialog*>(QStringLiteral("progressDialog"));
            // Waiting for a progress value above zero ensures the file is already being read when
            // Cancel is pressed.
            if (progress && progress->isVisible() && progress->value() > 0) {
                progress->findChild<QPushButton*>()->click();
                cancelPressed = true;
                return;
            }
            if (m_pDlg->IsJobRunning()) QTimer::singleShot(1, pressCancel);
        };
        TestSeams().saveArchive = [&](QWidget*, const QString&, const QString&, const QString&) {
            QTimer::singleShot(0, pressCancel);
            return std::optional<QString>(QString::fromStdString(dir / "out/EncryptionArchive.exe"));
        };
        AddFiles({QString::fromStdString(dir / "large.bin")});
        Passphrase()->setText("correct horse");
        Destination()->setText(QString::fromStdString(dir / "out"));
        Click("encryptButton");

        QVERIFY(cancelPressed);
        QCOMPARE(m_pDlg->LastJobOutcome(), std::optional<JobOutcome>(JobOutcome::Cancelled));
        for (const auto& box : boxes.boxes) QVERIFY(box.text != QStringLiteral("Encrypted successfully"));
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
        // The save seam runs while Encrypt is being handled. Input sent from here must not reach
        // the window: the Clear button's clicked signal must not fire, and Esc must not close the
        // window.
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
        // Clear did nothing, and the run completed with the one folder.
        QCOMPARE(m_pDlg->ItemTexts().size(), 1);
        QCOMPARE(boxes.boxes.back().text, QStringLiteral("Encrypted successfully"));
    }
};

// Creates the application object and runs every private slot as a test. The moc include below is
// needed because Q_OBJECT is used in this .cpp file.
QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
