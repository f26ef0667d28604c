// The main window's item list: a plain list whose horizontal scroll range
// can be widened by its owner and is never narrowed again, so that a long
// path once listed stays reachable with the scroll bar.
#pragma once

#include <QListWidget>

namespace lockvane {

class CItemListWidget : public QListWidget {
    Q_OBJECT
public:
    explicit CItemListWidget(QWidget* parent = nullptr);

    // The width in pixels that the horizontal scroll bar lets the user reach.
    int HorizontalExtent() const { return m_nHorizontalExtent; }
    void SetHorizontalExtent(int extent);

protected:
    void updateGeometries() override;

private:
    int m_nHorizontalExtent = 0;
    bool m_bKeepHorizontalBar = false;
};

}  // namespace lockvane
