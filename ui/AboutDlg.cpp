// The About box.
#include "ui/AboutDlg.h"

#include <QLabel>
#include <QMouseEvent>

#include "ui/UiSeams.h"
#include "ui/ui_CAboutDlg.h"

namespace lockvane {
namespace {

// Index i is where link label i leads; the order must match m_links as filled in the constructor.
constexpr const char* kLinkTargets[CAboutDlg::kLinkCount] = {
    "https://lockvane.example.com/",
    "https://lockvane.example.com/showcase/archives",
    "https://lockvane.example.com/showcase/splitting",
    "https://lockvane.example.com/showcase/upload",
};

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent), m_pUi(std::make_unique<Ui::CAboutDlg>()) {
    m_pUi->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    m_links = {m_pUi->link1Label, m_pUi->link2Label, m_pUi->link3Label, m_pUi->link4Label};
    // Runs after setupUi and after m_links is filled, since it styles those labels.
    OnInitDialog();
}

CAboutDlg::~CAboutDlg() = default;

// Expects 0 to kLinkCount-1; mousePressEvent only calls it once LinkAt has found a link.
QUrl CAboutDlg::LinkTarget(int index) { return QUrl(QString::fromLatin1(kLinkTargets[index])); }

void CAboutDlg::OnInitDialog() {
    m_pUi->iconLabel->setPixmap(QIcon(QStringLiteral(":/lockvane/lockvane.svg")).pixmap(40, 40));

    // The product name in the large title font, the maker's name in bold.
    QFont title = font();
    title.setPixelSize(24);
    m_pUi->titleLabel->setFont(title);
    QFont name = font();
    name.setBold(true);
    m_pUi->nameLabel->setFont(name);

    // The link labels look like web links: blue, underlined, no background
    // of their own. They let the mouse through, so the box itself decides
    // where the pointing hand shows and what a click opens.
    QFont linkFont = font();
    linkFont.setUnderline(true);
    for (QLabel* link : m_links) {
        link->setFont(linkFont);
        QPalette palette = link->palette();
        palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
        link->setPalette(palette);
        link->setAutoFillBackground(false);
        link->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // Tracking delivers mouseMoveEvent with no button held, so the pointer can change as it passes
    // over a link.
    setMouseTracking(true);
    m_pUi->okButton->setFocus();
    ComputeLinkRects();
}

void CAboutDlg::ComputeLinkRects() {
    // Activating the layout first puts the labels where they will be, so the rectangles match
    // them.
    if (layout()) layout()->activate();
    for (int i = 0; i < kLinkCount; ++i) {
        QLabel* link = m_links[static_cast<std::size_t>(i)];
        // A label's top-left mapped into the box, with the label's size, gives the area LinkAt
        // tests.
        m_rcLink[static_cast<std::size_t>(i)] = QRect(link->mapTo(this, QPoint(0, 0)), link->size());
    }
}

void CAboutDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Recomputed once shown, since the layout can move the labels after construction.
    ComputeLinkRects();
}

// Returns the first rectangle holding the point, or -1 when none does.
int CAboutDlg::LinkAt(const QPoint& point) const {
    for (int i = 0; i < kLinkCount; ++i)
        if (m_rcLink[static_cast<std::size_t>(i)].contains(point)) return i;
    return -1;
}

void CAboutDlg::mouseMoveEvent(QMouseEvent* event) {
    if (LinkAt(event->position().toPoint()) >= 0)
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
    QDialog::mouseMoveEvent(event);
}

void CAboutDlg::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        const int link = LinkAt(event->position().toPoint());
        // Only a left press on a link opens it; every press still reaches QDialog.
        if (link >= 0) OpenUrl(LinkTarget(link));
    }
    QDialog::mousePressEvent(event);
}

}  // namespace lockvane
