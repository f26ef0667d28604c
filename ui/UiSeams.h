// The places where the desktop program waits on the user or the desktop:
// the file and folder dialogs, the settings dialog, opening a web link,
// whether a notification area exists, and the thread a run works on. Each is one call here, and a test can
// put its own answer in place of the real thing.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>
#include <thread>

class QWidget;

namespace lockvane {

// The Open dialog for files: every chosen file with its full path, in the
// order the dialog gives them; empty when cancelled.
QStringList GetOpenFileNames(QWidget* parent);
// The folder browser: the chosen folder, or an empty text when cancelled.
QString GetExistingFolder(QWidget* parent, const QString& title);
// The save dialog for the archive: the confirmed path, or nothing.
std::optional<QString> GetArchiveSaveName(QWidget* parent, const QString& title, const QString& initialFolder,
                                          const QString& initialName);
// Opens a web link in the desktop's browser.
void OpenUrl(const QUrl& url);
// Whether a notification area exists to hide the main window in.
bool IsSystemTrayAvailable();
// Runs the settings dialog over `parent` at `startTab`; QDialog::Accepted
// or Rejected.
int RunSettingsDialog(QWidget* parent, int startTab);

// Starts the thread an encryption run works on; throws std::system_error
// when the system refuses a thread, as std::thread does.
std::thread StartJobThread(std::function<void()> work);

// Test stand-ins; an empty function restores the real behaviour.
struct UiSeams {
    std::function<QStringList(QWidget*)> openFiles;
    std::function<QString(QWidget*, const QString& title)> chooseFolder;
    std::function<std::optional<QString>(QWidget*, const QString& title, const QString& initialFolder,
                                         const QString& initialName)>
        saveArchive;
    std::function<void(const QUrl&)> openUrl;
    std::optional<bool> trayAvailable;
    std::function<int(int startTab)> settingsDialog;
    std::function<std::thread(std::function<void()>)> startJobThread;
};
UiSeams& TestSeams();

}  // namespace lockvane
