// The notification-area icon and its menu.
#include "ui/SystemTray.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "ui/UiSeams.h"

namespace lockvane {

CSystemTray::CSystemTray() = default;

CSystemTray::~CSystemTray() { RemoveFromTray(); }

bool CSystemTray::AddToTray(const QString& tip, const QIcon& icon, int nId) {
    m_bActive = IsSystemTrayAvailable();
    if (!m_bActive) return false;
    m_nId = nId;

    // The icon's menu: "&Restore" (the default item, shown bold) above "E&xit".
    m_pMenu = std::make_unique<QMenu>();
    m_pMenu->setObjectName(QStringLiteral("trayMenu"));
    QAction* restore = m_pMenu->addAction(QStringLiteral("&Restore"));
    restore->setObjectName(QStringLiteral("trayRestoreAction"));
    restore->setData(kIdTrayRestore);
    QFont bold = restore->font();
    bold.setBold(true);
    restore->setFont(bold);
    m_pMenu->setDefaultAction(restore);
    QAction* exitAction = m_pMenu->addAction(QStringLiteral("E&xit"));
    exitAction->setObjectName(QStringLiteral("trayExitAction"));
    exitAction->setData(kIdTrayExit);
    connect(m_pMenu.get(), &QMenu::triggered, this,
            [this](QAction* action) { emit CommandChosen(action->data().toInt()); });

    m_pIcon = std::make_unique<QSystemTrayIcon>(icon);
    m_pIcon->setToolTip(tip);
    m_pIcon->setContextMenu(m_pMenu.get());
    connect(m_pIcon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) HandleDoubleClick();
    });
    m_pIcon->show();
    return true;
}

void CSystemTray::RemoveFromTray() {
    if (!m_bActive) return;
    m_bActive = false;
    if (m_pIcon) {
        m_pIcon->hide();
        m_pIcon->setContextMenu(nullptr);
    }
    // The icon and menu may be in the middle of delivering the very signal
    // that led here; let them go once control is back in the event loop.
    if (m_pIcon) m_pIcon.release()->deleteLater();
    if (m_pMenu) m_pMenu.release()->deleteLater();
}

QString CSystemTray::ToolTip() const { return m_pIcon ? m_pIcon->toolTip() : QString(); }

void CSystemTray::HandleDoubleClick() {
    if (!m_bActive || !m_pMenu || m_pMenu->actions().isEmpty()) return;
    // The receiver may remove the icon (restoring does): nothing of this
    // object is touched after the signal.
    emit CommandChosen(m_pMenu->defaultAction() ? m_pMenu->defaultAction()->data().toInt()
                                                : m_pMenu->actions().first()->data().toInt());
}

}  // namespace lockvane
