// Shared set-up of the desktop program's tests.
#include "GuiTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include "components/BuiltInComponents.h"
#include "settings/MessageBoxSeam.h"
#include "settings/SettingsStore.h"
#include "ui/MainApp.h"
#include "ui/UiSeams.h"

namespace lockvane::guitest {

// The static QTemporaryDir lives until the program exits, so repeated calls return the same
// folder. It is made owner-only, as XDG_RUNTIME_DIR requires, and holds both the runtime files and
// the registry file.
QString IsolateEnvironment() {
    static QTemporaryDir folder;
    QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("LOCKVANE_REGISTRY", QFile::encodeName(folder.path() + QStringLiteral("/registry")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder.path()));
    InitUiResources();
    RegisterBuiltInComponents();
    return folder.path();
}

CBoxRecorder::CBoxRecorder() {
    // Each box is appended with its text, caption and icon. The destructor puts the default
    // handler back, so boxes show again once the recorder is gone.
    SetMessageBoxHandler([this](QWidget*, const QString& text, const QString& caption, MessageIcon icon) {
        boxes.push_back({text, caption, icon});
    });
}

CBoxRecorder::~CBoxRecorder() { SetMessageBoxHandler({}); }

void ForgetRegisteredPrograms() { QFile::remove(QString::fromLocal8Bit(qgetenv("LOCKVANE_REGISTRY"))); }

// Clears every test seam, both message-box handlers and the process-wide settings, so one case's
// stubs cannot leak into the next.
void ResetSeamsAndSettings() {
    TestSeams() = UiSeams{};
    SetMessageBoxHandler({});
    SetMessageBoxActionHandler({});
    ResetProcessSettings();
}

}  // namespace lockvane::guitest
