#pragma once
// The friendly dialog for recognised GPU and driver failures (see utils/errors.h). The heading
// is named "GpuErrorTitle" and the body "GpuErrorSummary" for the style sheets.
#include <QDialog>

class QLabel;
class QPushButton;

namespace ldv::ui {

class GpuErrorDialog : public QDialog {
  Q_OBJECT
 public:
  GpuErrorDialog(const QString& title, const QString& summary, const QString& details,
                 QWidget* parent = nullptr);
  QLabel* title_label() const { return title_label_; }
  QLabel* summary_label() const { return summary_label_; }
  // Null when the details are blank: there is nothing to show.
  QPushButton* details_button() const { return details_button_; }
  QPushButton* close_button() const { return close_button_; }

 private:
  QString details_;
  QLabel* title_label_ = nullptr;
  QLabel* summary_label_ = nullptr;
  QPushButton* details_button_ = nullptr;
  QPushButton* close_button_ = nullptr;
};

}  // namespace ldv::ui
