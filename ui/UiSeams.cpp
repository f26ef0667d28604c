// The real dialogs and desktop services behind the seams.
#include "ui/UiSeams.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QSystemTrayIcon>

#include "settings/SettingsDlg.h"

namespace lockvane {

// One seam set shared by every call below; the function-local static is built on first use and
// lives until the program ends.
UiSeams& TestSeams() {
    static UiSeams seams;
    return seams;
}

// Each function here asks its seam first and uses the real dialog or service only when that seam
// is empty.
QStringList GetOpenFileNames(QWidget* parent) {
    if (TestSeams().openFiles) return TestSeams().openFiles(parent);
    return QFileDialog::getOpenFileNames(parent, QString(), QString(), QStringLiteral("All Files (*)"));
}

QString GetExistingFolder(QWidget* parent, const QString& title) {
    if (TestSeams().chooseFolder) return TestSeams().chooseFolder(parent, title);
    return QFileDialog::getExistingDirectory(parent, title, QString(), QFileDialog::ShowDirsOnly);
}

std::optional<QString> GetArchiveSaveName(QWidget* parent, const QString& title, const QString& initialFolder,
                                          const QString& initialName) {
    if (TestSeams().saveArchive) return TestSeams().saveArchive(parent, title, initialFolder, initialName);
    QFileDialog dialog(parent, title, initialFolder, QStringLiteral("All Files (*)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // A name typed without a suffix gets "exe" appended by the dialog, so a bare "backup" comes
    // back as "backup.exe".
    dialog.setDefaultSuffix(QStringLiteral("exe"));
    // Keeps the dialog's own overwrite question, so an existing file is confirmed before its path
    // is returned.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog.selectFile(initialName);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    // A dialog accepted with no file, or with an empty first name, counts as cancelled.
    if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
    return chosen.first();
}

void OpenUrl(const QUrl& url) {
    if (TestSeams().openUrl) {
        TestSeams().openUrl(url);
        return;
    }
    // A link the desktop cannot open is simply not opened.
    (void)QDesktopServices::openUrl(url);
}

bool IsSystemTrayAvailable() {
    // A test's false reports no notification area even where the desktop has one.
    if (TestSeams().trayAvailable) return *TestSeams().trayAvailable;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

std::thread StartJobThread(std::function<void()> work) {
    if (TestSeams().startJobThread) return TestSeams().startJobThread(std::move(work));
    return std::thread(std::move(work));
}

int RunSettingsDialog(QWidget* parent, int startTab) {
    if (TestSeams().settingsDialog) return TestSeams().settingsDialog(startTab);
    CSettingsDlg dialog(startTab, parent);
    return dialog.exec();
}

}  // namespace lockvane
