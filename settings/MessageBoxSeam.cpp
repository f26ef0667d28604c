// Message boxes, or their stand-in under test.
#include "settings/MessageBoxSeam.h"

#include <QMessageBox>

namespace lockvane {
namespace {
MessageBoxHandler& Handler() {
    static MessageBoxHandler h;
    return h;
}
}  // namespace

void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption, MessageIcon icon) {
    if (Handler()) {
        Handler()(parent, text, caption, icon);
        return;
    }
    QMessageBox::Icon qtIcon = QMessageBox::NoIcon;
    switch (icon) {
        case MessageIcon::Error: qtIcon = QMessageBox::Critical; break;
        case MessageIcon::Information: qtIcon = QMessageBox::Information; break;
        case MessageIcon::Warning: qtIcon = QMessageBox::Warning; break;
        case MessageIcon::None: break;
    }
    QMessageBox box(qtIcon, caption, text, QMessageBox::Ok, parent);
    box.exec();
}

void SetMessageBoxHandler(MessageBoxHandler handler) { Handler() = std::move(handler); }

}  // namespace lockvane
