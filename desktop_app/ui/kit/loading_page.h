#pragma once
// The page shown while a project's workspace is being built.
#include <QLabel>
#include <QTimer>
#include <QWidget>

namespace ldv::ui {

class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(int diameter = 56, int line_width = 4, QWidget* parent = nullptr);
  int angle() const { return angle_; }
  bool is_animating() const { return timer_.isActive(); }
  // One animation step: 6 degrees further (modulo 360), then a repaint. Driven by a 16 ms
  // timer that runs only while the spinner is shown.
  void advance();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer timer_;
  int angle_ = 0;
  int line_width_;
};

class LoadingPage : public QWidget {
  Q_OBJECT
 public:
  explicit LoadingPage(const QString& message = QStringLiteral("Loading project\u2026"),
                       QWidget* parent = nullptr);
  void set_message(const QString& text);
  QString message() const;
  Spinner* spinner() const { return spinner_; }

 private:
  Spinner* spinner_;
  QLabel* label_;
};

}  // namespace ldv::ui
