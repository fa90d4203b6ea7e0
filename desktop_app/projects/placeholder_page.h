#pragma once
// A quiet page standing in for a screen that this build does not include.
#include <QWidget>

class QLabel;

namespace ldv::ui {

class PlaceholderPage : public QWidget {
  Q_OBJECT
 public:
  PlaceholderPage(const QString& title, const QString& line, QWidget* parent = nullptr);
  QString title() const;
  QString line() const;

 private:
  QLabel* title_;
  QLabel* line_;
};

}  // namespace ldv::ui
