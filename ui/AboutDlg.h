// CAboutDlg: the product box with the name, version, maker and four link
// labels that act like web links.
#pragma once

#include <QDialog>
#include <QRect>
#include <QUrl>
#include <array>
#include <memory>

class QLabel;

namespace Ui {
class CAboutDlg;
}

namespace lockvane {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

    // The four link labels' rectangles in the box's coordinates, and where
    // each leads.
    QRect LinkRect(int index) const { return m_rcLink[static_cast<std::size_t>(index)]; }
    static QUrl LinkTarget(int index);
    static constexpr int kLinkCount = 4;

protected:
    void showEvent(QShowEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void OnInitDialog();
    void ComputeLinkRects();
    int LinkAt(const QPoint& point) const;

    std::unique_ptr<Ui::CAboutDlg> m_pUi;
    std::array<QLabel*, kLinkCount> m_links{};
    std::array<QRect, kLinkCount> m_rcLink{};
};

}  // namespace lockvane
