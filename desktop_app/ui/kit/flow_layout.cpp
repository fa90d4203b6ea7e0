#include "desktop_app/ui/kit/flow_layout.h"

#include <QWidget>
#include <algorithm>

namespace ldv::ui {

FlowLayout::FlowLayout(QWidget* parent, int margin, int h_spacing, int v_spacing)
    : QLayout(parent), h_spacing_(h_spacing), v_spacing_(v_spacing) {
  setContentsMargins(margin, margin, margin, margin);
}

FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) {
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

int FlowLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

int FlowLayout::heightForWidth(int width) const { return do_layout(QRect(0, 0, width, 0), true); }

QSize FlowLayout::minimumSize() const {
  QSize size(0, 0);  // not QSize(): an invalid size would shrink the margins of an empty layout
  for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const { return minimumSize(); }

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  do_layout(rect, false);
}

int FlowLayout::do_layout(const QRect& rect, bool measure_only) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
  int x = area.x();
  int y = area.y();
  int row_height = 0;
  for (QLayoutItem* item : items_) {
    const QSize hint = item->sizeHint();
    int next_x = x + hint.width() + h_spacing_;
    // A row that already holds an item wraps; an empty row takes the item even when it
    // overflows, so an over-wide card still shows at the left edge.
    if (next_x - h_spacing_ > area.right() && row_height > 0) {
      x = area.x();
      y += row_height + v_spacing_;
      next_x = x + hint.width() + h_spacing_;
      row_height = 0;
    }
    if (!measure_only) item->setGeometry(QRect(QPoint(x, y), hint));
    x = next_x;
    row_height = std::max(row_height, hint.height());
  }
  return y + row_height - rect.y() + m.bottom();
}

}  // namespace ldv::ui
