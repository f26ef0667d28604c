// What the desktop program's tests share: a private settings file and
// runtime folder for every test program, a recorder for message boxes, and
// the seams put back to their real behaviour between tests.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "platform/MessageHost.h"

namespace lockvane::guitest {

struct ShownBox {
    QString text;
    QString caption;
    MessageIcon icon;
};

// Points the settings file and the runtime folder at a fresh temporary
// folder (call first, before any window exists); returns that folder.
QString IsolateEnvironment();

// Records every message box from now on instead of showing it.
class CBoxRecorder {
public:
    CBoxRecorder();
    ~CBoxRecorder();
    std::vector<ShownBox> boxes;
};

// Every seam back to its real behaviour, the process-wide settings emptied.
void ResetSeamsAndSettings();

// Removes the settings file that registers the installed programs.
void ForgetRegisteredPrograms();

// The named child of `parent`; a test that asks for one the window lacks
// stops there, naming it.
template <typename T>
T* FindChild(const QObject* parent, const char* name) {
    T* child = parent->findChild<T*>(QString::fromLatin1(name));
    if (!child) qFatal("no %s", name);
    return child;
}

// Shows the main window on fresh seams and settings with no programs
// registered, for tests whose cases each register the programs they mean.
template <typename Window>
std::unique_ptr<Window> ShowUnregisteredWindow() {
    ResetSeamsAndSettings();
    ForgetRegisteredPrograms();
    auto window = std::make_unique<Window>();
    window->show();
    return window;
}


}  // namespace lockvane::guitest
