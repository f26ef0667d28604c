// CMainDlg: the program's main window. It gathers the passphrase, the item
// list and the destination, carries the option flags and the menu bar, runs
// the encryption job as its host, and hides in the notification area while
// minimised.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/EncryptionJob.h"
#include "platform/Texts.h"

class QAction;
class QMenu;
class QDragEnterEvent;
class QDropEvent;
class QMenuBar;
class QProgressDialog;

namespace Ui {
class CMainDlg;
}

namespace lockvane {

class CSystemTray;
class CItemListWidget;


// Command ids of the menu bar, kept as each action's data.
inline constexpr int kIdSettings = 32773;
inline constexpr int kIdExit = 2;
inline constexpr int kIdCompress = 32775;
inline constexpr int kIdFtp = 32776;
inline constexpr int kIdSplitArchive = 32778;
inline constexpr int kIdAbout = 32779;
inline constexpr int kIdStrongEncryption = 32780;

class CMainDlg : public QDialog, public CJobHost {
    Q_OBJECT
public:
    explicit CMainDlg(QWidget* parent = nullptr);
    ~CMainDlg() override;

    // The entries of the item list, in list order.
    QStringList ItemTexts() const;
    int ListExtent() const;
    int CompressFlag() const { return m_bCompress; }
    int FtpFlag() const { return m_bFtp; }
    int SplitArchiveFlag() const { return m_bSplitArchive; }
    int StrongEncryptionFlag() const { return m_bStrongEncryption; }
    bool IsInTray() const { return m_bInTray; }
    CSystemTray* TrayIcon() const { return m_pTrayIcon.get(); }
    QAction* MenuAction(int id) const;
    // The recipient system chosen in Options > Recipient System
    // (linux-x86_64, linux-aarch64 or windows-x86_64); the next run seals
    // that system's stub.
    QString RecipientSystem() const { return m_strRecipient; }
    bool IsJobRunning() const { return m_bJobRunning; }
    // How the last run ended; nothing before the first run and when the run
    // could not start at all.
    std::optional<JobOutcome> LastJobOutcome() const { return m_lastOutcome; }

    // Brings the window to the front, restored from the taskbar or the
    // notification area (a second start of the program asks for this).
    void BringForward();

    // CJobHost, called from the job's thread; each runs on the window's.
    void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override;
    void FocusField(JobField field, bool selectAll) override;
    std::optional<std::string> ConfirmArchivePath(const std::string& initialFolder) override;
    bool ConfirmReplaceSplitOutputs(const std::vector<std::string>& earlier) override;
    void BeginWait() override;
    void EndWait() override;
    void ReportProgress(const JobProgress& progress) override;
    bool IsCancelRequested() override { return m_bCancelRequested.load(); }

public slots:
    void OnAddFiles();
    void OnAddFolder();
    void OnBrowseDestination();
    void OnClear();
    void OnEncrypt();
    void OnCompress();
    void OnFtp();
    void OnSplitArchive();
    void OnStrongEncryption();
    void OnSettings();
    void OnAbout();
    void OnTrayRestore();
    void OnTrayExit();
    // Files and folders dropped on the window or chosen otherwise, added by
    // the rules of the Add buttons.
    void OnAddPaths(const QStringList& paths);
    // The list's context menu: every selected entry, or all of them.
    void OnRemoveSelected();
    void OnClearList();
    // A command of the tray icon's menu (kIdTrayRestore or kIdTrayExit).
    void OnTrayCommand(int id);

public:
    void done(int result) override;
    void reject() override;
    void accept() override;

protected:
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnInitDialog();
    void CreateMenuBar();
    void CreateRecipientMenu(QMenu* options);
    void UpdateData(bool bSaveAndValidate);
    // Adds `path` at its place in the list; false when already listed.
    bool AddToList(const QString& path);
    bool IsListed(const QString& path) const;
    void UpdateListExtent();
    bool OnVKeyToItem(int nKey, int nIndex);
    int OpenSettingsDialog(int startTab);
    void SetMenuCheck(int id, bool checked);
    void SyncTrayIcon();
    void RequestCancel();
    // The file being sealed as the user knows its path.
    QString DisplayPathOf(const std::string& archiveName) const;
    template <typename F>
    void RunOnWindowThread(F&& work);

    std::unique_ptr<Ui::CMainDlg> m_pUi;
    QMenuBar* m_pMenuBar = nullptr;
    QString m_strRecipient;
    int m_bSplitArchive = 0;
    int m_bFtp = 0;
    int m_bCompress = 0;
    // Format 2 instead of the classic format.
    int m_bStrongEncryption = 0;
    // The format the registered stub and merger were last checked for (the
    // program's start checks them for the classic format).
    std::string m_strCheckedFormat;
    CItemListWidget* m_ctlItemList = nullptr;
    QString m_strDestPath;
    QString m_strPassphrase;
    QIcon m_hIcon;
    bool m_bInTray = false;
    std::unique_ptr<CSystemTray> m_pTrayIcon;

    // One encryption run at a time; the window takes no input meanwhile.
    bool m_bJobRunning = false;
    std::atomic<bool> m_bCancelRequested{false};
    QProgressDialog* m_pProgress = nullptr;
    std::optional<JobOutcome> m_lastOutcome;
    // The run's items and where its archive goes, for the progress window
    // and the "Open Folder" offer after success.
    QStringList m_runItems;
    bool m_bRunIsFormat2 = false;
    QString m_strArchiveFolder;
};

}  // namespace lockvane
