#pragma once
// A read-only view of a failure's full technical text, with a button that copies it.
#include <QDialog>

class QPlainTextEdit;
class QPushButton;

namespace ldv::ui {

class DetailedLogDialog : public QDialog {
  Q_OBJECT
 public:
  explicit DetailedLogDialog(const QString& details, QWidget* parent = nullptr);
  QPlainTextEdit* log_view() const { return log_view_; }
  QPushButton* copy_button() const { return copy_button_; }

  // The text the view shows: the details without trailing white space, or a placeholder.
  static QString display_text(const QString& details);

 private:
  void copy_log();

  QPlainTextEdit* log_view_ = nullptr;
  QPushButton* copy_button_ = nullptr;
};

}  // namespace ldv::ui
