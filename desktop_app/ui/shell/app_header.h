#pragma once
// The bar across the top of the window: the product name on the left. The account control
// joins it on the right once sign-in is part of the build.
#include <QFrame>

class QHBoxLayout;
class QLabel;

namespace ldv::ui {

class AppHeader : public QFrame {
  Q_OBJECT
 public:
  static constexpr int HEIGHT = 48;

  explicit AppHeader(QWidget* parent = nullptr);
  QLabel* title() const { return title_; }
  // Right-hand area, after the stretch.
  QHBoxLayout* trailing_layout() const { return trailing_; }

 private:
  QLabel* title_;
  QHBoxLayout* trailing_;
};

}  // namespace ldv::ui
