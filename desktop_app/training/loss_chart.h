#pragma once
// The live loss chart of the training screen: training and validation loss against completed
// steps, with a message while there are no points; colours follow the application's theme.
#include <QString>
#include <QWidget>

namespace ldv::training {

class LossChartWidget : public QWidget {
  Q_OBJECT
 public:
  explicit LossChartWidget(QWidget* parent = nullptr);

  void reset(const QString& message = QStringLiteral("Waiting for the first training batch."));
  void add_loss_point(long long completed, long long total, double loss);
  void add_val_loss_point(long long completed, long long total, double loss);
};

}  // namespace ldv::training
