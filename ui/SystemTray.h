// CSystemTray: one icon in the desktop's notification area. Its menu brings
// the main window back or ends the program; a double click brings the
// window back.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace lockvane {

// The icon's identifier and the command ids of its menu.
inline constexpr int kTrayMenuId = 130;
inline constexpr int kIdTrayRestore = 32771;
inline constexpr int kIdTrayExit = 32772;

class CSystemTray : public QObject {
    Q_OBJECT
public:
    CSystemTray();
    ~CSystemTray() override;
    CSystemTray(const CSystemTray&) = delete;
    CSystemTray& operator=(const CSystemTray&) = delete;

    // Shows the icon with `tip`; commands of its menu and the double click
    // arrive as CommandChosen. False when the desktop has no notification
    // area (the object then does nothing).
    bool AddToTray(const QString& tip, const QIcon& icon, int nId);
    void RemoveFromTray();

    bool IsActive() const { return m_bActive; }
    QString ToolTip() const;
    QMenu* Menu() const { return m_pMenu.get(); }
    // What the icon does on a double click: the menu's default item.
    void HandleDoubleClick();

signals:
    // A command of the icon's menu (kIdTrayRestore or kIdTrayExit). Its
    // receiver may remove the icon while the signal is being delivered.
    void CommandChosen(int id);

private:
    bool m_bActive = false;
    int m_nId = 0;
    std::unique_ptr<QMenu> m_pMenu;
    std::unique_ptr<QSystemTrayIcon> m_pIcon;
};

}  // namespace lockvane
