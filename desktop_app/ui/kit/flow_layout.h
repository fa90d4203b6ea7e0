#pragma once
// A layout that places items left to right and wraps to new rows (the gallery's card grid).
#include <QLayout>
#include <QList>

namespace ldv::ui {

class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int margin = 0, int h_spacing = 12, int v_spacing = 12);
  ~FlowLayout() override;  // widgets of items still in the layout are scheduled for deletion

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

  int horizontal_spacing() const { return h_spacing_; }
  int vertical_spacing() const { return v_spacing_; }

 private:
  int do_layout(const QRect& rect, bool measure_only) const;

  QList<QLayoutItem*> items_;
  int h_spacing_;
  int v_spacing_;
};

}  // namespace ldv::ui
