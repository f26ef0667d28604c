// Every message box of the desktop program goes through here, so tests can
// record what would have been shown (text, caption, icon) instead of
// blocking on a modal box.
#pragma once

#include <QString>
#include <functional>

#include "platform/MessageHost.h"

class QWidget;

namespace lockvane {

using MessageBoxHandler =
    std::function<void(QWidget* parent, const QString& text, const QString& caption, MessageIcon icon)>;

// A modal box with an OK button, or the installed handler's answer.
void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption, MessageIcon icon);

// A box with OK and one more button, `action`; true when the user chose
// `action`. Under a test handler the box is recorded like any other and the
// action handler, if any, answers.
bool AskMessageBox(QWidget* parent, const QString& text, const QString& caption, MessageIcon icon,
                   const QString& action);

// Replaces the real boxes (tests); an empty handler restores them.
void SetMessageBoxHandler(MessageBoxHandler handler);
// Answers boxes with an extra button under test (given the button's text).
void SetMessageBoxActionHandler(std::function<bool(const QString& action)> handler);

}  // namespace lockvane
