// The main window: item list, fields, menu bar, the encryption run and the
// notification-area behaviour.
#include "ui/MainDlg.h"

#include <QMessageBox>

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressDialog>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWindowStateChangeEvent>
#include <limits>
#include <system_error>
#include <thread>

#include "archive/ItemList.h"
#include "format/Format2.h"
#include "platform/InstallLayout.h"
#include "platform/PassphraseInput.h"
#include "settings/MessageBoxSeam.h"
#include "settings/SettingsStore.h"
#include "ui/AboutDlg.h"
#include "ui/ItemListWidget.h"
#include "ui/SystemTray.h"
#include "ui/UiSeams.h"
#include "ui/ui_CMainDlg.h"

namespace lockvane {
namespace {

constexpr int kPassphraseLimit = 56;
constexpr const char* kAddFolderTitle = "Select a folder to encrypt ";
constexpr const char* kDestinationTitle = "Select the folder to store the output file ";
constexpr const char* kSaveArchiveTitle = "Confirm the file name for the Encryption Archive";

// The Open dialog hands its selection over in a buffer of this many
// characters: the folder, then each name, each ended by a zero, and a
// closing zero (a single file: its full path and two zeros). A selection
// that does not fit is refused as a whole.
constexpr qsizetype kOpenBufferSize = 2562;

bool SelectionFitsOpenBuffer(const QStringList& files) {
    if (files.isEmpty()) return true;
    qsizetype needed = 0;
    if (files.size() == 1) {
        needed = QFile::encodeName(files.first()).size() + 2;
    } else {
        needed = QFile::encodeName(QFileInfo(files.first()).absolutePath()).size() + 1 + 1;
        for (const QString& file : files) needed += QFile::encodeName(QFileInfo(file).fileName()).size() + 1;
    }
    return needed <= kOpenBufferSize;
}

std::string LocalPath(const QString& path) { return QFile::encodeName(path).toStdString(); }
QString FromLocalPath(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// The run's progress window. Cancel, Esc and the close box only ask the run
// to stop; the window stays until the run has cleaned up and ended.
class CJobProgressDialog : public QProgressDialog {
public:
    explicit CJobProgressDialog(QWidget* parent) : QProgressDialog(parent) {
        disconnect(this, SIGNAL(canceled()), this, SLOT(cancel()));
    }
    void reject() override { emit canceled(); }

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        emit canceled();
    }
};

QString FormatBytes(uint64_t bytes) {
    return QLocale().formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeTraditionalFormat);
}

}  // namespace

CMainDlg::CMainDlg(QWidget* parent) : QDialog(parent), m_pUi(std::make_unique<Ui::CMainDlg>()) {
    m_hIcon = QIcon(QStringLiteral(":/lockvane/lockvane.svg"));
    m_pUi->setupUi(this);
    m_ctlItemList = m_pUi->itemList;
    // A window of its own with a taskbar button and a minimise box, but no
    // maximise box: its layout has a fixed size.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    OnInitDialog();
}

CMainDlg::~CMainDlg() {
    m_bInTray = false;
    SyncTrayIcon();
}

void CMainDlg::OnInitDialog() {
    connect(m_pUi->addFilesButton, &QPushButton::clicked, this, &CMainDlg::OnAddFiles);
    connect(m_pUi->addFolderButton, &QPushButton::clicked, this, &CMainDlg::OnAddFolder);
    connect(m_pUi->browseButton, &QPushButton::clicked, this, &CMainDlg::OnBrowseDestination);
    connect(m_pUi->clearButton, &QPushButton::clicked, this, &CMainDlg::OnClear);
    connect(m_pUi->encryptButton, &QPushButton::clicked, this, &CMainDlg::OnEncrypt);
    connect(m_pUi->exitButton, &QPushButton::clicked, this, &CMainDlg::reject);
    m_ctlItemList->installEventFilter(this);
    connect(m_ctlItemList, &CItemListWidget::PathsDropped, this, &CMainDlg::OnAddPaths);
    connect(m_ctlItemList, &CItemListWidget::RemoveSelectedRequested, this, &CMainDlg::OnRemoveSelected);
    connect(m_ctlItemList, &CItemListWidget::ClearRequested, this, &CMainDlg::OnClearList);
    // Files and folders dropped anywhere on the window join the list.
    setAcceptDrops(true);

    LoadSettingsAtStart();
    g_passphrase.clear();

    setWindowIcon(m_hIcon);
    CreateMenuBar();
    SetMenuCheck(kIdCompress, true);

    // Tips show even while the window is not the active one.
    setAttribute(Qt::WA_AlwaysShowToolTips);

    m_bCompress = kCompressAtStart;
    m_bFtp = kFtpAtStart;
    m_bSplitArchive = kSplitArchiveAtStart;

    m_pUi->passphraseEdit->setMaxLength(kPassphraseLimit);
    m_pUi->passphraseEdit->setFocus();

    // A damaged settings file is reported once, over the window.
    QTimer::singleShot(0, this, [this] { ReportSettingsLoadProblem(*this); });
}

void CMainDlg::CreateMenuBar() {
    m_pMenuBar = new QMenuBar(this);
    m_pMenuBar->setObjectName(QStringLiteral("menuBar"));
    layout()->setMenuBar(m_pMenuBar);

    auto addItem = [this](QMenu* menu, const char* text, int id, const char* name, bool checkable) {
        QAction* action = menu->addAction(QString::fromLatin1(text));
        action->setObjectName(QString::fromLatin1(name));
        action->setData(id);
        action->setCheckable(checkable);
        return action;
    };
    QMenu* file = m_pMenuBar->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("menuFile"));
    connect(addItem(file, "&Settings", kIdSettings, "actionSettings", false), &QAction::triggered, this,
            &CMainDlg::OnSettings);
    QAction* exitAction = addItem(file, "E&xit", kIdExit, "actionExit", false);
    exitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(exitAction, &QAction::triggered, this, &CMainDlg::reject);

    QMenu* options = m_pMenuBar->addMenu(QStringLiteral("&Options"));
    options->setObjectName(QStringLiteral("menuOptions"));
    connect(addItem(options, "&Compress", kIdCompress, "actionCompress", true), &QAction::triggered, this,
            &CMainDlg::OnCompress);
    connect(addItem(options, "&FTP", kIdFtp, "actionFtp", true), &QAction::triggered, this, &CMainDlg::OnFtp);
    connect(addItem(options, "&Split Archive", kIdSplitArchive, "actionSplitArchive", true), &QAction::triggered,
            this, &CMainDlg::OnSplitArchive);
    connect(addItem(options, "S&trong Encryption", kIdStrongEncryption, "actionStrongEncryption", true),
            &QAction::triggered, this, &CMainDlg::OnStrongEncryption);

    QMenu* about = m_pMenuBar->addMenu(QStringLiteral("&About"));
    about->setObjectName(QStringLiteral("menuAbout"));
    QAction* aboutAction = addItem(about, "About Lock&vane...", kIdAbout, "actionAbout", false);
    aboutAction->setShortcut(QKeySequence(Qt::Key_F1));
    connect(aboutAction, &QAction::triggered, this, &CMainDlg::OnAbout);

    CreateRecipientMenu(options);
}

// Options > Recipient System: which system's stub (and merger) a run seals
// in, one of three, the machine's own chosen at start.
void CMainDlg::CreateRecipientMenu(QMenu* options) {
    options->addSeparator();
    QMenu* menu = options->addMenu(QStringLiteral("&Recipient System"));
    menu->setObjectName(QStringLiteral("menuRecipientSystem"));
    auto* group = new QActionGroup(menu);
    group->setExclusive(true);
    struct Choice {
        const char* system;
        const char* text;
        const char* name;
    };
    const Choice choices[] = {{kLinuxX86_64, "&Linux x86-64", "actionRecipientLinuxX86_64"},
                              {kLinuxAarch64, "Linux &ARM64 (aarch64)", "actionRecipientLinuxAarch64"},
                              {kWindowsX86_64, "&Windows x86-64", "actionRecipientWindowsX86_64"}};
    m_strRecipient = QString::fromStdString(NativeRecipientSystem());
    for (const Choice& choice : choices) {
        QAction* action = menu->addAction(QString::fromLatin1(choice.text));
        action->setObjectName(QString::fromLatin1(choice.name));
        action->setProperty("recipientSystem", QString::fromLatin1(choice.system));
        action->setCheckable(true);
        action->setChecked(m_strRecipient == QLatin1String(choice.system));
        group->addAction(action);
        connect(action, &QAction::triggered, this,
                [this, system = QString::fromLatin1(choice.system)] { m_strRecipient = system; });
    }
}

QAction* CMainDlg::MenuAction(int id) const {
    for (QAction* action : m_pMenuBar->findChildren<QAction*>())
        if (action->data().isValid() && action->data().toInt() == id) return action;
    return nullptr;
}

void CMainDlg::SetMenuCheck(int id, bool checked) {
    if (QAction* action = MenuAction(id)) action->setChecked(checked);
}

void CMainDlg::UpdateData(bool bSaveAndValidate) {
    if (bSaveAndValidate) {
        m_strDestPath = m_pUi->destinationEdit->text();
        m_strPassphrase = m_pUi->passphraseEdit->text();
        return;
    }
    // Only a changed text is written, so the caret stays where it was.
    if (m_pUi->destinationEdit->text() != m_strDestPath) m_pUi->destinationEdit->setText(m_strDestPath);
    if (m_pUi->passphraseEdit->text() != m_strPassphrase) m_pUi->passphraseEdit->setText(m_strPassphrase);
}

QStringList CMainDlg::ItemTexts() const {
    QStringList texts;
    for (int i = 0; i < m_ctlItemList->count(); ++i) texts << m_ctlItemList->item(i)->text();
    return texts;
}

int CMainDlg::ListExtent() const { return m_ctlItemList->HorizontalExtent(); }

bool CMainDlg::IsListed(const QString& path) const {
    std::vector<std::string> list;
    for (const QString& text : ItemTexts()) list.push_back(LocalPath(text));
    return !AddListItem(list, LocalPath(path));
}

bool CMainDlg::AddToList(const QString& path) {
    // The shared list order decides the place, so the run processes the
    // entries in exactly the order shown.
    std::vector<std::string> list;
    for (const QString& text : ItemTexts()) list.push_back(LocalPath(text));
    const std::string entry = LocalPath(path);
    if (!AddListItem(list, entry)) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == entry) {
            m_ctlItemList->insertItem(static_cast<int>(i), path);
            return true;
        }
    }
    return false;
}

void CMainDlg::UpdateListExtent() {
    const QFontMetrics metrics(m_ctlItemList->font());
    int widest = 0;
    for (const QString& text : ItemTexts()) widest = std::max(widest, metrics.horizontalAdvance(text));
    // Room for the entry's own margins, so the last character is reachable.
    if (widest > 0) widest += 2 * m_ctlItemList->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8;
    if (m_ctlItemList->HorizontalExtent() < widest) m_ctlItemList->SetHorizontalExtent(widest);
}

void CMainDlg::OnAddFiles() {
    UpdateData(true);
    const QStringList chosen = GetOpenFileNames(this);
    if (!SelectionFitsOpenBuffer(chosen)) {
        ShowMessageBox(this, QString::fromLatin1(kBufferTooSmall), QString::fromLatin1(kApplicationName),
                       MessageIcon::Warning);
    } else {
        for (const QString& path : chosen) AddToList(path);
    }
    UpdateListExtent();
    UpdateData(false);
}

void CMainDlg::OnAddFolder() {
    UpdateData(true);
    const QString folder = GetExistingFolder(this, QString::fromLatin1(kAddFolderTitle));
    if (!folder.isEmpty()) {
        if (IsListed(folder)) return;
        AddToList(folder);
        UpdateData(false);
    }
    UpdateData(true);
    UpdateListExtent();
    UpdateData(false);
}

void CMainDlg::OnBrowseDestination() {
    UpdateData(true);
    const QString folder = GetExistingFolder(this, QString::fromLatin1(kDestinationTitle));
    if (!folder.isEmpty()) {
        m_strDestPath = folder;
        UpdateData(false);
    }
}

void CMainDlg::OnClear() {
    UpdateData(true);
    m_ctlItemList->clear();
    m_strPassphrase.clear();
    m_strDestPath.clear();
    UpdateData(false);
}

void CMainDlg::OnAddPaths(const QStringList& paths) {
    if (m_bJobRunning || paths.isEmpty()) return;
    UpdateData(true);
    for (const QString& path : paths) AddToList(path);
    UpdateListExtent();
    UpdateData(false);
}

void CMainDlg::OnRemoveSelected() {
    if (m_bJobRunning) return;
    for (QListWidgetItem* item : m_ctlItemList->selectedItems()) delete m_ctlItemList->takeItem(m_ctlItemList->row(item));
}

void CMainDlg::OnClearList() {
    // Only the list: the menu belongs to the list, so the passphrase and the
    // destination stay (the Clear button empties those too).
    if (m_bJobRunning) return;
    m_ctlItemList->clear();
}

void CMainDlg::dragEnterEvent(QDragEnterEvent* event) {
    if (m_bJobRunning || CItemListWidget::LocalPathsOf(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void CMainDlg::dropEvent(QDropEvent* event) {
    const QStringList paths = CItemListWidget::LocalPathsOf(event->mimeData());
    if (m_bJobRunning || paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    OnAddPaths(paths);
}

bool CMainDlg::OnVKeyToItem(int nKey, int nIndex) {
    if (nKey != Qt::Key_Delete || nIndex < 0 || nIndex >= m_ctlItemList->count()) return false;
    delete m_ctlItemList->takeItem(nIndex);
    return true;
}

bool CMainDlg::eventFilter(QObject* watched, QEvent* event) {
    if (m_bJobRunning) {
        // While a run goes on the window repaints but takes no input; its
        // progress window and message boxes are windows of their own.
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::Wheel:
            case QEvent::Shortcut:
            case QEvent::ShortcutOverride:
            case QEvent::ContextMenu:
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop: {
                auto* widget = qobject_cast<QWidget*>(watched);
                if (widget && widget->window() == this) return true;
                break;
            }
            default: break;
        }
    }
    if (watched == m_ctlItemList && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Delete && OnVKeyToItem(Qt::Key_Delete, m_ctlItemList->currentRow())) return true;
    }
    return QDialog::eventFilter(watched, event);
}

// ---- The encryption run ----------------------------------------------------

template <typename F>
void CMainDlg::RunOnWindowThread(F&& work) {
    if (QThread::currentThread() == thread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(this, std::forward<F>(work), Qt::BlockingQueuedConnection);
}

void CMainDlg::OnEncrypt() {
    if (m_bJobRunning) return;
    UpdateData(true);

    EncryptionJobRequest request;
    request.passphrase = m_strPassphrase.toStdString();
    request.destination = LocalPath(m_strDestPath);
    for (const QString& text : ItemTexts()) request.items.push_back(LocalPath(text));
    request.compress = m_bCompress != 0;
    request.format = m_bStrongEncryption ? SealFormat::Format2 : SealFormat::Classic;
    request.upload = m_bFtp != 0;
    request.splitArchive = m_bSplitArchive != 0;
    request.splitSizeKB = g_splitSizeKB;
    request.splitBaseName = g_splitBaseName;
    request.ftpHost = g_ftpHost;
    request.ftpUserName = g_ftpUserName;
    request.ftpPassword = g_ftpPassword;
    request.ftpDirectory = g_ftpDirectory;
    request.ftpSecurity = g_ftpSecurity;
    request.recipient = m_strRecipient.toStdString();

    // The stub and merger copied into the archive must read its format:
    // checked again (and the ones installed beside the program put in
    // their place when needed) whenever the format differs from the last
    // check's. The run says "Problem in finding ..." when none will do.
    const std::string format = m_bStrongEncryption ? kFormat2Name : kClassicFormatName;
    if (format != (m_strCheckedFormat.empty() ? std::string(kClassicFormatName) : m_strCheckedFormat)) {
        (void)CheckAndRegisterInstalledPrograms(FindInstalledProgramsFolder(), format);
        m_strCheckedFormat = format;
    }

    m_runItems = ItemTexts();
    m_bRunIsFormat2 = m_bStrongEncryption != 0;
    // Where the archive goes unless the save dialog names another folder
    // (a split run asks no name: its pieces go to the destination).
    m_strArchiveFolder = m_strDestPath.trimmed().isEmpty() ? QString()
                                                            : QFileInfo(m_strDestPath.trimmed()).absoluteFilePath();
    m_bJobRunning = true;
    m_bCancelRequested = false;
    qApp->installEventFilter(this);

    // The job runs on its own thread so the window keeps painting and the
    // progress window can take a Cancel; everything it asks of this window
    // is done on the window's thread.
    QEventLoop loop;
    JobOutcome outcome = JobOutcome::SetupFailed;
    std::thread worker;
    try {
        worker = StartJobThread([&] {
            outcome = RunEncryptionJob(request, *this);
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
    } catch (const std::system_error& error) {
        // Out of threads or memory: the run ends before it began, and the
        // window is ready for the next one.
        qApp->removeEventFilter(this);
        m_bJobRunning = false;
        m_lastOutcome.reset();
        ShowMessageBox(this, QString::fromLatin1(kRunNotStarted) + QString::fromLocal8Bit(error.what()),
                       QString::fromLatin1(kApplicationName), MessageIcon::Error);
        return;
    }
    loop.exec();
    worker.join();

    delete m_pProgress;
    m_pProgress = nullptr;
    qApp->removeEventFilter(this);
    m_bJobRunning = false;
    m_lastOutcome = outcome;
}

void CMainDlg::ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) {
    RunOnWindowThread([&] {
        QWidget* parent = (m_pProgress && m_pProgress->isVisible()) ? static_cast<QWidget*>(m_pProgress) : this;
        const QString message = QString::fromStdString(text);
        if (message == QLatin1String(kEncryptedSuccessfully) && !m_strArchiveFolder.isEmpty()) {
            // The message stays as it is; the box also offers to show where
            // the archive went, as archive managers do.
            if (AskMessageBox(parent, message, QString::fromStdString(caption), icon,
                              QString::fromLatin1(kOpenFolderButton)))
                OpenUrl(QUrl::fromLocalFile(m_strArchiveFolder));
            return;
        }
        ShowMessageBox(parent, message, QString::fromStdString(caption), icon);
    });
}

void CMainDlg::FocusField(JobField field, bool selectAll) {
    RunOnWindowThread([&] {
        QLineEdit* edit = field == JobField::Passphrase ? m_pUi->passphraseEdit : m_pUi->destinationEdit;
        edit->setFocus(Qt::OtherFocusReason);
        if (selectAll) edit->selectAll();
    });
}

std::optional<std::string> CMainDlg::ConfirmArchivePath(const std::string& initialFolder) {
    std::optional<std::string> result;
    RunOnWindowThread([&] {
        std::optional<QString> chosen =
            GetArchiveSaveName(this, QString::fromLatin1(kSaveArchiveTitle), FromLocalPath(initialFolder),
                               QString::fromLatin1(kDefaultArchiveName));
        if (chosen) {
            result = LocalPath(*chosen);
            m_strArchiveFolder = QFileInfo(*chosen).absolutePath();
        }
    });
    return result;
}

bool CMainDlg::ConfirmReplaceSplitOutputs(const std::vector<std::string>& earlier) {
    bool replace = false;
    RunOnWindowThread([&] {
        QString list;
        for (const std::string& path : earlier) list += QStringLiteral("\n") + FromLocalPath(path);
        // Over the progress window while it is up, so the question is seen.
        QWidget* parent = m_pProgress ? static_cast<QWidget*>(m_pProgress) : this;
        replace = AskMessageBox(parent,
                                QStringLiteral("The destination already holds the pieces of an earlier split:") + list +
                                    QStringLiteral("\n\nReplace them with the new pieces?"),
                                QString::fromLatin1(kEncryptionCaption), MessageIcon::Warning,
                                QStringLiteral("Replace"));
    });
    return replace;
}

void CMainDlg::BeginWait() {
    RunOnWindowThread([&] {
        if (m_pProgress) return;
        m_pProgress = new CJobProgressDialog(this);
        m_pProgress->setObjectName(QStringLiteral("progressDialog"));
        m_pProgress->setWindowTitle(QString::fromLatin1(kProgressCaption));
        m_pProgress->setWindowModality(Qt::WindowModal);
        m_pProgress->setAutoClose(false);
        m_pProgress->setAutoReset(false);
        // The window shows itself only once its size and place are final
        // (below), never on a timer of its own half laid out.
        m_pProgress->setMinimumDuration(std::numeric_limits<int>::max());
        m_pProgress->setRange(0, 1000);
        m_pProgress->setValue(0);
        // Room for a path of some length and the two lines of the report,
        // so later reports do not resize the window under the user.
        const QFontMetrics metrics(m_pProgress->font());
        m_pProgress->setMinimumWidth(std::max(380, metrics.averageCharWidth() * 60));
        m_pProgress->setLabelText(QStringLiteral("Encrypting...\n "));
        if (QLabel* label = m_pProgress->findChild<QLabel*>()) label->setWordWrap(false);
        connect(m_pProgress, &QProgressDialog::canceled, this, &CMainDlg::RequestCancel);
        m_pProgress->adjustSize();
        // Centred over the main window from the first frame.
        const QRect over = frameGeometry();
        QRect place(QPoint(0, 0), m_pProgress->size());
        place.moveCenter(over.center());
        m_pProgress->move(place.topLeft());
        m_pProgress->show();
    });
}

void CMainDlg::EndWait() {
    RunOnWindowThread([&] {
        if (m_pProgress) m_pProgress->hide();
    });
}

void CMainDlg::ReportProgress(const JobProgress& progress) {
    RunOnWindowThread([&] {
        if (!m_pProgress) return;
        if (progress.bytesTotal > 0)
            m_pProgress->setValue(static_cast<int>(progress.bytesDone * 1000 / progress.bytesTotal));
        else if (progress.filesTotal > 0)
            m_pProgress->setValue(static_cast<int>(progress.filesDone * 1000 / progress.filesTotal));
        if (m_bCancelRequested) return;
        const QFontMetrics metrics(m_pProgress->font());
        const QString path =
            metrics.elidedText(DisplayPathOf(progress.currentName), Qt::ElideMiddle, m_pProgress->width() - 40);
        m_pProgress->setLabelText(QStringLiteral("%1\nFiles: %2 of %3    Bytes: %4 of %5")
                                      .arg(path)
                                      .arg(progress.filesDone)
                                      .arg(progress.filesTotal)
                                      .arg(FormatBytes(progress.bytesDone), FormatBytes(progress.bytesTotal)));
    });
}

void CMainDlg::RequestCancel() {
    // The job looks at this flag inside files too; the window stays until
    // the run has removed what it made.
    m_bCancelRequested = true;
    if (m_pProgress) {
        m_pProgress->setLabelText(QStringLiteral("Stopping...\n "));
        m_pProgress->setCancelButtonText(QString());
    }
}

QString CMainDlg::DisplayPathOf(const std::string& archiveName) const {
    // Names inside the archive start at a listed item's own name and use
    // backslashes (format 2: slashes, a backslash being part of a name);
    // the user knows the file by its path on disk.
    QString relative = FromLocalPath(archiveName);
    if (!m_bRunIsFormat2) relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString first = relative.section(QLatin1Char('/'), 0, 0);
    QString fallback;
    for (const QString& item : m_runItems) {
        const QFileInfo listed(item);
        if (listed.fileName() != first) continue;
        const QString candidate = QDir::cleanPath(listed.absolutePath() + QLatin1Char('/') + relative);
        if (QFileInfo::exists(candidate)) return candidate;
        if (fallback.isEmpty()) fallback = candidate;
    }
    return fallback.isEmpty() ? relative : fallback;
}

// ---- Options menu ----------------------------------------------------------

int CMainDlg::OpenSettingsDialog(int startTab) {
    UpdateData(true);
    g_passphrase = m_strPassphrase.toStdString();
    const int result = RunSettingsDialog(this, startTab);
    m_strPassphrase = QString::fromStdString(g_passphrase);
    UpdateData(false);
    return result;
}

void CMainDlg::OnCompress() {
    if (m_bCompress == 1) {
        m_bCompress = 0;
        SetMenuCheck(kIdCompress, false);
    } else {
        m_bCompress = 1;
        SetMenuCheck(kIdCompress, true);
    }
}

void CMainDlg::OnFtp() {
    if (m_bFtp == 1) {
        m_bFtp = 0;
        SetMenuCheck(kIdFtp, false);
        return;
    }
    // The action toggled its own check mark; the flag decides it.
    SetMenuCheck(kIdFtp, false);
    if (FtpSettingsComplete()) {
        SetMenuCheck(kIdFtp, true);
        m_bFtp = 1;
        return;
    }
    if (OpenSettingsDialog(1) == QDialog::Rejected) {
        SetMenuCheck(kIdFtp, false);
        return;
    }
    SetMenuCheck(kIdFtp, true);
    m_bFtp = 1;
}

void CMainDlg::OnSplitArchive() {
    auto switchOn = [this] {
        SetMenuCheck(kIdSplitArchive, true);
        SetMenuCheck(kIdFtp, false);
        if (QAction* ftp = MenuAction(kIdFtp)) ftp->setEnabled(false);
        m_bFtp = 0;
        m_bSplitArchive = 1;
    };
    if (m_bSplitArchive == 1) {
        m_bSplitArchive = 0;
        SetMenuCheck(kIdSplitArchive, false);
        if (QAction* ftp = MenuAction(kIdFtp)) ftp->setEnabled(true);
        return;
    }
    SetMenuCheck(kIdSplitArchive, false);
    if (SplitSettingsConfigured()) {
        switchOn();
        return;
    }
    if (OpenSettingsDialog(2) == QDialog::Rejected) {
        SetMenuCheck(kIdSplitArchive, false);
        return;
    }
    switchOn();
}

void CMainDlg::OnStrongEncryption() {
    m_bStrongEncryption = m_bStrongEncryption ? 0 : 1;
    SetMenuCheck(kIdStrongEncryption, m_bStrongEncryption == 1);
    // Format 2 takes passphrases up to the cap every reader has; the classic
    // cipher no more than 56 characters. A longer one typed meanwhile is
    // cleared rather than cut short, so no archive is ever sealed under a
    // passphrase the user did not type.
    QLineEdit* edit = m_pUi->passphraseEdit;
    if (m_bStrongEncryption) {
        edit->setMaxLength(int(kMaxSecretInputLength));
    } else {
        if (edit->text().size() > kPassphraseLimit) edit->clear();
        edit->setMaxLength(kPassphraseLimit);
    }
}

void CMainDlg::OnSettings() { (void)OpenSettingsDialog(0); }

void CMainDlg::OnAbout() {
    CAboutDlg about(this);
    about.exec();
}

// ---- Notification area -----------------------------------------------------

void CMainDlg::SyncTrayIcon() {
    if (m_bInTray && !m_pTrayIcon) {
        m_pTrayIcon = std::make_unique<CSystemTray>();
        connect(m_pTrayIcon.get(), &CSystemTray::CommandChosen, this, &CMainDlg::OnTrayCommand);
        (void)m_pTrayIcon->AddToTray(QString::fromLatin1(kTrayTip), m_hIcon, kTrayMenuId);
        return;
    }
    if (!m_bInTray && m_pTrayIcon) {
        // The icon may be delivering the very command that led here.
        m_pTrayIcon->RemoveFromTray();
        m_pTrayIcon.release()->deleteLater();
    }
}

void CMainDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    const bool wasMinimized = static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMinimized;
    const bool isMin = windowState() & Qt::WindowMinimized;
    const bool before = m_bInTray;
    if (isMin && !wasMinimized) m_bInTray = true;
    if (!isMin && wasMinimized) m_bInTray = false;
    if (m_bInTray == before) return;
    SyncTrayIcon();
    if (m_bInTray) {
        // Without a notification area the window stays on the taskbar.
        if (m_pTrayIcon && m_pTrayIcon->IsActive()) QTimer::singleShot(0, this, [this] {
                if (m_bInTray) hide();
            });
    } else {
        show();
    }
}

void CMainDlg::OnTrayRestore() {
    show();
    showNormal();
    m_bInTray = false;
    SyncTrayIcon();
    raise();
    activateWindow();
}

void CMainDlg::OnTrayExit() { reject(); }

void CMainDlg::OnTrayCommand(int id) {
    if (id == kIdTrayRestore) OnTrayRestore();
    if (id == kIdTrayExit) OnTrayExit();
}

void CMainDlg::BringForward() {
    show();
    if (windowState() & Qt::WindowMinimized) showNormal();
    raise();
    activateWindow();
}

void CMainDlg::accept() { OnEncrypt(); }

void CMainDlg::reject() {
    if (m_bJobRunning) return;
    QDialog::reject();
}

void CMainDlg::done(int result) {
    m_bInTray = false;
    SyncTrayIcon();
    QDialog::done(result);
}

void CMainDlg::closeEvent(QCloseEvent* event) {
    if (m_bJobRunning) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace lockvane
