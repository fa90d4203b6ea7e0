#include "desktop_app/training/loss_chart.h"

#include <QApplication>
#include <QEvent>
#include <QGraphicsLayout>
#include <QLabel>
#include <QLegendMarker>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLegend>
#include <QtCharts/QLineSeries>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <cmath>

namespace ldv::training {

LossChartColors loss_chart_colors(const QString& theme) {
  if (theme == QStringLiteral("light")) {
    return {QColor("#FFFFFF"), QColor("#D3D0EA"), QColor("#555270"), QColor("#76739A"),
            QColor("#E8E5F5"), QColor("#C8C4E0"), QColor("#0F8E83"), QColor("#14B8A6"),
            QColor("#CFF6F0"), QColor("#6B5FD6"), QColor("#7868E8"), QColor("#D9D3FF")};
  }
  return {QColor("#0B1023"), QColor("#2B3757"), QColor("#B6B7D6"), QColor("#8585AF"),
          QColor("#202545"), QColor("#3A4568"), QColor("#36E2CF"), QColor("#16B8B1"),
          QColor("#DDFBFF"), QColor("#9E8CFF"), QColor("#7868E8"), QColor("#D9D3FF")};
}

// ---- points ----

void LossChartData::reset(const QString& message) {
  train_.clear();
  val_.clear();
  total_ = 0;
  message_ = message;
}

bool LossChartData::add(std::vector<QPointF>& series, long long completed, long long total, double loss) {
  if (!std::isfinite(loss)) return false;
  const long long step = std::max(0LL, completed);
  total_ = std::max({total_, total, step, 1LL});
  series.emplace_back(static_cast<double>(step), loss);
  return true;
}

bool LossChartData::add_train(long long completed, long long total, double loss) {
  if (!add(train_, completed, total, loss)) return false;
  message_.clear();
  return true;
}

bool LossChartData::add_val(long long completed, long long total, double loss) {
  return add(val_, completed, total, loss);
}

long long LossChartData::x_extent() const {
  double last = 0.0;
  if (!train_.empty()) last = std::max(last, train_.back().x());
  if (!val_.empty()) last = std::max(last, val_.back().x());
  return std::max({total_, static_cast<long long>(last), 1LL});
}

std::pair<double, double> LossChartData::y_range() const {
  double low = 0.0;
  double high = 0.0;
  bool any = false;
  for (const auto* series : {&train_, &val_}) {
    for (const QPointF& point : *series) {
      low = any ? std::min(low, point.y()) : point.y();
      high = any ? std::max(high, point.y()) : point.y();
      any = true;
    }
  }
  if (!any) return {0.0, 1.0};
  if (low == high) {
    const double pad = std::max(std::abs(high) * 0.1, 0.1);
    return {low - pad, high + pad};
  }
  const double pad = (high - low) * 0.08;
  return {low - pad, high + pad};
}

std::vector<QPointF> decimate_points(const std::vector<QPointF>& points, int max_points) {
  const std::size_t limit = static_cast<std::size_t>(std::max(2, max_points));
  if (points.size() <= limit) return points;
  const std::size_t k = (points.size() + limit - 1) / limit;
  std::vector<QPointF> kept;
  kept.reserve(points.size() / k + 2);
  std::size_t index = 0;
  for (; index < points.size(); index += k) kept.push_back(points[index]);
  if ((points.size() - 1) % k != 0) kept.push_back(points.back());
  return kept;
}

// ---- widget ----

namespace {

QList<QPointF> to_list(const std::vector<QPointF>& points) { return QList<QPointF>(points.begin(), points.end()); }

}  // namespace

LossChartWidget::LossChartWidget(QWidget* parent) : QWidget(parent) {
  setObjectName("LossChart");
  setAccessibleName(QStringLiteral("Loss chart"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  chart_ = new QChart;
  chart_->setTitle(QStringLiteral("Training / Validation loss"));
  chart_->setAnimationOptions(QChart::NoAnimation);  // thousands of points: no per-point animation
  chart_->setBackgroundRoundness(8);
  chart_->layout()->setContentsMargins(0, 0, 0, 0);
  chart_->legend()->setAlignment(Qt::AlignTop);
  chart_->legend()->setShowToolTips(false);

  train_line_ = new QLineSeries(chart_);
  train_last_ = new QScatterSeries(chart_);
  val_line_ = new QLineSeries(chart_);
  val_dots_ = new QScatterSeries(chart_);
  train_last_->setMarkerShape(QScatterSeries::MarkerShapeCircle);
  train_last_->setMarkerSize(8);
  val_dots_->setMarkerShape(QScatterSeries::MarkerShapeCircle);
  val_dots_->setMarkerSize(6);
  for (QAbstractSeries* series : {static_cast<QAbstractSeries*>(train_line_), static_cast<QAbstractSeries*>(train_last_),
                                  static_cast<QAbstractSeries*>(val_line_), static_cast<QAbstractSeries*>(val_dots_)}) {
    series->setUseOpenGL(false);
    chart_->addSeries(series);
  }

  x_axis_ = new QCategoryAxis(chart_);
  x_axis_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  y_axis_ = new QValueAxis(chart_);
  y_axis_->setTickCount(5);
  y_axis_->setLabelFormat(QStringLiteral("%.3g"));
  chart_->addAxis(x_axis_, Qt::AlignBottom);
  chart_->addAxis(y_axis_, Qt::AlignLeft);
  for (QAbstractSeries* series : chart_->series()) {
    series->attachAxis(x_axis_);
    series->attachAxis(y_axis_);
  }
  // The markers of the dot series would repeat the line entries.
  for (QAbstractSeries* series : {static_cast<QAbstractSeries*>(train_last_), static_cast<QAbstractSeries*>(val_dots_)}) {
    for (QLegendMarker* marker : chart_->legend()->markers(series)) marker->setVisible(false);
  }

  view_ = new QChartView(chart_, this);
  view_->setRenderHint(QPainter::Antialiasing);
  view_->setAccessibleName(QStringLiteral("Training and validation loss"));
  view_->setFrameShape(QFrame::NoFrame);
  layout->addWidget(view_);

  message_ = new QLabel(view_);
  message_->setObjectName("LossChartMessage");
  message_->setAlignment(Qt::AlignCenter);
  message_->setAttribute(Qt::WA_TransparentForMouseEvents);

  sync_timer_ = new QTimer(this);
  sync_timer_->setSingleShot(true);
  sync_timer_->setInterval(0);
  connect(sync_timer_, &QTimer::timeout, this, &LossChartWidget::sync_series);

  data_.reset(QStringLiteral("Start training to plot loss."));
  apply_theme();
  sync_series();
}

void LossChartWidget::reset(const QString& message) {
  data_.reset(message);
  sync_timer_->stop();
  sync_series();
}

void LossChartWidget::add_loss_point(long long completed, long long total, double loss) {
  if (data_.add_train(completed, total, loss)) schedule_sync();
}

void LossChartWidget::add_val_loss_point(long long completed, long long total, double loss) {
  if (data_.add_val(completed, total, loss)) schedule_sync();
}

void LossChartWidget::schedule_sync() {
  if (!sync_timer_->isActive()) sync_timer_->start();
}

void LossChartWidget::sync_series() {
  const int width = static_cast<int>(chart_->plotArea().width());
  const int limit = 2 * (width > 8 ? width : 400);

  train_line_->replace(to_list(decimate_points(data_.train(), limit)));
  val_line_->replace(to_list(decimate_points(data_.val(), limit)));
  val_dots_->replace(val_line_->points());
  if (data_.train().empty()) {
    train_last_->clear();
  } else {
    train_last_->replace(QList<QPointF>{data_.train().back()});
  }
  train_line_->setName(data_.train().empty() ? QString()
                                              : QStringLiteral("train %1").arg(data_.train().back().y(), 0, 'f', 4));
  val_line_->setName(data_.val().empty() ? QString()
                                          : QStringLiteral("val %1").arg(data_.val().back().y(), 0, 'f', 4));
  for (QLegendMarker* marker : chart_->legend()->markers(train_line_)) marker->setVisible(!data_.train().empty());
  for (QLegendMarker* marker : chart_->legend()->markers(val_line_)) marker->setVisible(!data_.val().empty());

  const double extent = static_cast<double>(data_.x_extent());
  for (const QString& label : x_axis_->categoriesLabels()) x_axis_->remove(label);
  x_axis_->setStartValue(-extent * 1e-9);
  for (int quarter = 0; quarter <= 4; ++quarter) {
    x_axis_->append(QStringLiteral("%1%").arg(quarter * 25), extent * quarter / 4.0);
  }
  x_axis_->setRange(0.0, extent);
  const auto [low, high] = data_.y_range();
  y_axis_->setRange(low, high);

  const bool empty = !data_.has_points();
  // What a screen reader (and the end-to-end test) can tell of the plot.
  setAccessibleDescription(empty ? data_.message()
                                 : QStringLiteral("%1 training points, %2 validation points")
                                       .arg(data_.train().size())
                                       .arg(data_.val().size()));
  message_->setText(data_.message());
  message_->setVisible(empty);
  for (QAbstractAxis* axis : {static_cast<QAbstractAxis*>(x_axis_), static_cast<QAbstractAxis*>(y_axis_)}) {
    axis->setLabelsVisible(!empty);
  }
}

void LossChartWidget::apply_theme() {
  const QVariant property = qApp ? qApp->property("activeTheme") : QVariant();
  theme_ = property.toString() == QStringLiteral("light") ? QStringLiteral("light") : QStringLiteral("dark");
  const LossChartColors colors = loss_chart_colors(theme_);

  chart_->setBackgroundBrush(colors.surface);
  chart_->setBackgroundPen(QPen(colors.border, 1));
  chart_->setTitleBrush(colors.title);
  chart_->legend()->setLabelColor(colors.muted);
  view_->setBackgroundBrush(colors.surface);
  for (QAbstractAxis* axis : {static_cast<QAbstractAxis*>(x_axis_), static_cast<QAbstractAxis*>(y_axis_)}) {
    axis->setGridLineColor(colors.grid);
    axis->setLinePenColor(colors.axis);
    axis->setLabelsColor(colors.muted);
  }
  train_line_->setPen(QPen(colors.train, 2));
  train_last_->setBrush(colors.train_fill);
  train_last_->setPen(QPen(colors.train_ring, 2));
  val_line_->setPen(QPen(colors.val, 2));
  val_dots_->setBrush(colors.val_fill);
  val_dots_->setPen(QPen(colors.val_ring, 1));
  // The legend takes its entry colours from the series; keep the texts in the series' colours.
  for (QLegendMarker* marker : chart_->legend()->markers(train_line_)) marker->setLabelBrush(colors.train);
  for (QLegendMarker* marker : chart_->legend()->markers(val_line_)) marker->setLabelBrush(colors.val);
  message_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colors.muted.name()));
}

bool LossChartWidget::event(QEvent* event) {
  // A theme switch replaces the application's style sheet, which re-polishes every polished
  // widget; one not shown yet picks the theme up when it is first polished.
  if (event->type() == QEvent::StyleChange || event->type() == QEvent::Polish) apply_theme();
  return QWidget::event(event);
}

void LossChartWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  message_->setGeometry(view_->rect());
  schedule_sync();  // the decimation follows the plot width
}

}  // namespace ldv::training
