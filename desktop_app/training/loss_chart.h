#pragma once
// The live loss chart of the training screen: training and validation loss against completed
// steps, with a message while there are no points; colours follow the application's theme.
#include <QColor>
#include <QPointF>
#include <QString>
#include <QWidget>
#include <vector>

class QChart;
class QChartView;
class QCategoryAxis;
class QLabel;
class QLineSeries;
class QScatterSeries;
class QTimer;
class QValueAxis;

namespace ldv::training {

// The chart's colours for one theme; "dark" for an absent or unknown theme name.
struct LossChartColors {
  QColor surface, border, title, muted, grid, axis, train, train_fill, train_ring, val, val_fill, val_ring;
};
LossChartColors loss_chart_colors(const QString& theme);

// The points and their rules, free of widgets: non-finite losses are dropped, steps clamped to
// at least 0, the total only grows (and covers every step), a training point clears the message.
class LossChartData {
 public:
  void reset(const QString& message);
  bool add_train(long long completed, long long total, double loss);  // false when dropped
  bool add_val(long long completed, long long total, double loss);

  const std::vector<QPointF>& train() const { return train_; }
  const std::vector<QPointF>& val() const { return val_; }
  long long total() const { return total_; }
  const QString& message() const { return message_; }
  bool has_points() const { return !train_.empty() || !val_.empty(); }
  // The x extent: the total, or the last step when a point went past it; at least 1.
  long long x_extent() const;
  // The y range with headroom: 8 % of the range on each side, or max(|max| * 0.1, 0.1) when flat.
  std::pair<double, double> y_range() const;

 private:
  bool add(std::vector<QPointF>& series, long long completed, long long total, double loss);

  std::vector<QPointF> train_;
  std::vector<QPointF> val_;
  long long total_ = 0;
  QString message_ = QStringLiteral("Start training to plot loss.");
};

// Every k-th point from the first (k = ceil(count / limit), limit = max(2, max_points)) plus the
// last one, so a long run costs at most about `max_points` points to draw.
std::vector<QPointF> decimate_points(const std::vector<QPointF>& points, int max_points);

class LossChartWidget : public QWidget {
  Q_OBJECT
 public:
  explicit LossChartWidget(QWidget* parent = nullptr);

  void reset(const QString& message = QStringLiteral("Waiting for the first training batch."));
  void add_loss_point(long long completed, long long total, double loss);
  void add_val_loss_point(long long completed, long long total, double loss);

  const LossChartData& data() const { return data_; }
  // Points arrive faster than they need drawing: the series are rebuilt once per event-loop
  // turn. Tests call this to draw at once.
  void sync_series();
  QChart* chart() const { return chart_; }
  QLineSeries* train_series() const { return train_line_; }
  QLineSeries* val_series() const { return val_line_; }
  QLabel* message_label() const { return message_; }
  QString applied_theme() const { return theme_; }

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void apply_theme();
  void schedule_sync();

  LossChartData data_;
  QString theme_;
  QChart* chart_ = nullptr;
  QChartView* view_ = nullptr;
  QLineSeries* train_line_ = nullptr;
  QScatterSeries* train_last_ = nullptr;
  QLineSeries* val_line_ = nullptr;
  QScatterSeries* val_dots_ = nullptr;
  QCategoryAxis* x_axis_ = nullptr;
  QValueAxis* y_axis_ = nullptr;
  QLabel* message_ = nullptr;
  QTimer* sync_timer_ = nullptr;
};

}  // namespace ldv::training
