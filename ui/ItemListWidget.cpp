// The item list's scroll range.
#include "ui/ItemListWidget.h"

#include <QScrollBar>

namespace lockvane {

CItemListWidget::CItemListWidget(QWidget* parent) : QListWidget(parent) {
    setSortingEnabled(false);  // the owner inserts every entry at its place
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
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

}  // namespace lockvane
