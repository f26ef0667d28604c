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
    QScrollBar* bar = horizontalScrollBar();
    const int reach = m_nHorizontalExtent - viewport()->width();
    if (reach > bar->maximum()) bar->setRange(0, reach);
}

}  // namespace lockvane
