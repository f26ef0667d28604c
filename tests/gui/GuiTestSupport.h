// What the desktop program's tests share: a private settings file and
// runtime folder for every test program, a recorder for message boxes, and
// the seams put back to their real behaviour between tests.
#pragma once

#include <QString>
#include <QStringList>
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

}  // namespace lockvane::guitest
