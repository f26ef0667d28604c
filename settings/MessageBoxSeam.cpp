// Message boxes, or their stand-in under test.
#include "settings/MessageBoxSeam.h"

#include <QMessageBox>
#include <QPushButton>

namespace lockvane {
namespace {
// Function-local statics, so they exist before first use at any start-up order. An empty handler
// means real Qt boxes are shown.
MessageBoxHandler& Handler() {
    static MessageBoxHandler h;
    return h;
}
std::function<bool(const QString&)>& ActionHandler() {
    static std::function<bool(const QString&)> h;
    return h;
}

QMessageBox::Icon QtIcon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Error: return QMessageBox::Critical;
        case MessageIcon::Information: return QMessageBox::Information;
        case MessageIcon::Warning: return QMessageBox::Warning;
        // MessageIcon::None falls out of the switch and gets NoIcon.
        case MessageIcon::None: break;
    }
    return QMessageBox::NoIcon;
}
}  // namespace

void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption, MessageIcon icon) {
    if (Handler()) {
        Handler()(parent, text, caption, icon);
        return;
    }
    QMessageBox box(QtIcon(icon), caption, text, QMessageBox::Ok, parent);
    box.exec();
}

bool AskMessageBox(QWidget* parent, const QString& text, const QString& caption, MessageIcon icon,
                   const QString& action) {
    // Under a test handler the box is recorded like any other. The answer is true only when an
    // action handler is set and it returns true for the button's text.
    if (Handler()) {
        Handler()(parent, text, caption, icon);
        return ActionHandler() && ActionHandler()(action);
    }
    QMessageBox box(QtIcon(icon), caption, text, QMessageBox::Ok, parent);
    QPushButton* actionButton = box.addButton(action, QMessageBox::ActionRole);
    // OK stays the default, so Enter never picks the action.
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    // True only when the added action button was the one clicked.
    return box.clickedButton() == actionButton;
}

void SetMessageBoxHandler(MessageBoxHandler handler) { Handler() = std::move(handler); }

void SetMessageBoxActionHandler(std::function<bool(const QString& action)> handler) {
    ActionHandler() = std::move(handler);
}

}  // namespace lockvane
