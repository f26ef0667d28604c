// The item list's scroll range, its drop target, context menu and tooltips.
#include "ui/ItemListWidget.h"

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHelpEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QToolTip>

namespace lockvane {

CItemListWidget::CItemListWidget(QWidget* parent) : QListWidget(parent) {
    setSortingEnabled(false);  // the owner inserts every entry at its place
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setAcceptDrops(true);
    setDropIndicatorShown(false);
    setDragDropMode(QAbstractItemView::DropOnly);
}

void CItemListWidget::SetHorizontalExtent(int extent) {
    m_nHorizontalExtent = extent;
    updateGeometries();
}

void CItemListWidget::updateGeometries() {
    QListWidget::updateGeometries();
    // Once the kept extent is wider than the list, the bar stays on for good.
    // Leaving it "as needed" lets the view's own range (0 for an empty or
    // narrow list) and the kept one take turns: every turn shows or hides
    // the bar, resizes the viewport and asks for the next turn, without end.
    // The extent never shrinks, so this switch happens at most once.
    if (!m_bKeepHorizontalBar && m_nHorizontalExtent > viewport()->width()) {
        m_bKeepHorizontalBar = true;
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    }
    if (!m_bKeepHorizontalBar) return;
    QScrollBar* bar = horizontalScrollBar();
    const int reach = m_nHorizontalExtent - viewport()->width();
    if (reach > bar->maximum()) bar->setRange(0, reach);
}

// ---- Dropped files and folders ---------------------------------------------

QStringList CItemListWidget::LocalPathsOf(const QMimeData* data) {
    QStringList paths;
    if (!data || !data->hasUrls()) return paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) paths << url.toLocalFile();
    return paths;
}

void CItemListWidget::dragEnterEvent(QDragEnterEvent* event) {
    if (LocalPathsOf(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void CItemListWidget::dragMoveEvent(QDragMoveEvent* event) {
    if (LocalPathsOf(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
}

void CItemListWidget::dropEvent(QDropEvent* event) {
    const QStringList paths = LocalPathsOf(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit PathsDropped(paths);
}

Qt::DropActions CItemListWidget::supportedDropActions() const { return Qt::CopyAction | Qt::LinkAction; }

QStringList CItemListWidget::mimeTypes() const { return {QStringLiteral("text/uri-list")}; }

// ---- Context menu, tooltips, focus ------------------------------------------

void CItemListWidget::contextMenuEvent(QContextMenuEvent* event) {
    // A right click on an entry outside the selection picks that entry, as
    // file managers do, so "Remove" acts on what was clicked.
    if (event->reason() == QContextMenuEvent::Mouse) {
        QListWidgetItem* under = itemAt(event->pos());
        if (under && !under->isSelected()) setCurrentItem(under, QItemSelectionModel::ClearAndSelect);
    }
    QMenu* menu = CreateContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

QMenu* CItemListWidget::CreateContextMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("itemListMenu"));
    QAction* remove = menu->addAction(QStringLiteral("&Remove"));
    remove->setObjectName(QStringLiteral("removeAction"));
    remove->setEnabled(!selectedItems().isEmpty());
    connect(remove, &QAction::triggered, this, &CItemListWidget::RemoveSelectedRequested);
    QAction* clear = menu->addAction(QStringLiteral("&Clear"));
    clear->setObjectName(QStringLiteral("clearAction"));
    clear->setEnabled(count() > 0);
    connect(clear, &QAction::triggered, this, &CItemListWidget::ClearRequested);
    return menu;
}

bool CItemListWidget::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        // The full path, only for an entry the list cuts off.
        auto* help = static_cast<QHelpEvent*>(event);
        QListWidgetItem* under = itemAt(help->pos());
        if (under && IsCutOff(under)) {
            QToolTip::showText(help->globalPos(), under->text(), viewport(), visualItemRect(under));
        } else {
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    return QListWidget::viewportEvent(event);
}

bool CItemListWidget::IsCutOff(const QListWidgetItem* item) const {
    const QRect shown = visualItemRect(item).intersected(viewport()->rect());
    const int needed = fontMetrics().horizontalAdvance(item->text());
    return shown.width() < needed + 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin);
}

void CItemListWidget::paintEvent(QPaintEvent* event) {
    QListWidget::paintEvent(event);
    // An empty list still shows that it holds the keyboard focus: Delete,
    // the context-menu key and a drop all act on it.
    if (count() == 0 && hasFocus()) {
        QPainter painter(viewport());
        QStyleOptionFocusRect option;
        option.initFrom(this);
        // Styles that draw a focus frame only after keyboard moves are
        // asked for it here whatever moved the focus.
        option.state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
        option.rect = viewport()->rect().adjusted(1, 1, -1, -1);
        option.backgroundColor = palette().color(QPalette::Base);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

void CItemListWidget::focusInEvent(QFocusEvent* event) {
    QListWidget::focusInEvent(event);
    viewport()->update();
}

void CItemListWidget::focusOutEvent(QFocusEvent* event) {
    QListWidget::focusOutEvent(event);
    viewport()->update();
}

}  // namespace lockvane
