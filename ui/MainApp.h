// CMainApp: starts and ends the desktop program. One copy runs per user and
// desktop; a second start asks the running one to come forward and ends.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QLockFile;

namespace lockvane {

class CMainDlg;

class CMainApp : public QObject {
    Q_OBJECT
public:
    CMainApp();
    ~CMainApp() override;

    // Runs the program to its end; the process's exit code. Started
    // minimised, only the notification-area icon shows (or, without a
    // notification area, the window minimised to the taskbar).
    int InitInstance(bool bStartMinimized = false);
    // Looks for a running copy and asks it to come forward; true when one
    // answered (or holds the instance lock and is still starting).
    bool ActivateRunningInstance();

    // The name the running copy listens under: the main window's caption,
    // the user and the desktop (display).
    static QString InstanceKey();

private:
    void ListenForOtherStarts();
    void OnOtherStart();

    std::unique_ptr<QLockFile> m_pInstanceLock;
    std::unique_ptr<QLocalServer> m_pServer;
    std::unique_ptr<CMainDlg> m_pMainWnd;
};

// Makes the images compiled into the program's resources available and the
// application icon every window's and message box's icon.
void InitUiResources();

}  // namespace lockvane
