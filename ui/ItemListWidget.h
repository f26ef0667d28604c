// The main window's item list: a plain list whose horizontal scroll range
// can be widened by its owner and is never narrowed again, so that a long
// path once listed stays reachable with the scroll bar. It also takes files
// and folders dropped from a file manager, offers Remove and Clear on a
// context menu, and shows a cut-off path whole in a tooltip; what to do with
// a drop or a menu command is its owner's business.
#pragma once

#include <QListWidget>
#include <QStringList>

class QMenu;
class QMimeData;

namespace lockvane {

class CItemListWidget : public QListWidget {
    Q_OBJECT
public:
    explicit CItemListWidget(QWidget* parent = nullptr);

    // The width in pixels that the horizontal scroll bar lets the user reach.
    int HorizontalExtent() const { return m_nHorizontalExtent; }
    void SetHorizontalExtent(int extent);

    // The local files and folders a drag carries (text/uri-list); empty when
    // it carries none.
    static QStringList LocalPathsOf(const QMimeData* data);

    // The context menu as a right click would show it (owned by the list).
    QMenu* CreateContextMenu();
    // Whether the list shows `item` only in part.
    bool IsCutOff(const QListWidgetItem* item) const;

signals:
    void PathsDropped(const QStringList& paths);
    void RemoveSelectedRequested();
    void ClearRequested();

protected:
    void updateGeometries() override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    Qt::DropActions supportedDropActions() const override;
    QStringList mimeTypes() const override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int m_nHorizontalExtent = 0;
    bool m_bKeepHorizontalBar = false;
};

}  // namespace lockvane
