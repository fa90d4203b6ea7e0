// The loss chart: point rules, value range, decimation of long runs, and the theme colours.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QtCharts/QChart>
#include <QtCharts/QLineSeries>
#include <cmath>
#include <limits>

#include "desktop_app/training/loss_chart.h"

namespace ldv::training {
namespace {

TEST(LossChartData, PointRules) {
  LossChartData data;
  EXPECT_EQ(data.message(), "Start training to plot loss.");
  data.reset("Waiting for initial validation.");

  // A validation point does not clear the message; non-finite losses are dropped.
  EXPECT_TRUE(data.add_val(0, 40, 2.5));
  EXPECT_EQ(data.message(), "Waiting for initial validation.");
  EXPECT_FALSE(data.add_train(1, 40, std::nan("")));
  EXPECT_FALSE(data.add_train(1, 40, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(data.add_val(1, 40, -std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(data.train().empty());
  EXPECT_EQ(data.val().size(), 1u);
  EXPECT_EQ(data.message(), "Waiting for initial validation.");

  // A negative step is clamped to 0; a training point clears the message.
  EXPECT_TRUE(data.add_train(-3, 40, 2.0));
  EXPECT_EQ(data.train().back(), QPointF(0, 2.0));
  EXPECT_EQ(data.message(), QString());

  // The total only grows and covers every step.
  EXPECT_TRUE(data.add_train(5, 20, 1.5));
  EXPECT_EQ(data.total(), 40);
  EXPECT_TRUE(data.add_train(55, 40, 1.0));
  EXPECT_EQ(data.total(), 55);
  EXPECT_EQ(data.x_extent(), 55);

  data.reset("Waiting for the first training batch.");
  EXPECT_FALSE(data.has_points());
  EXPECT_EQ(data.total(), 0);
  EXPECT_EQ(data.x_extent(), 1);
  EXPECT_EQ(data.message(), "Waiting for the first training batch.");
}

TEST(LossChartData, ValueRangeHeadroom) {
  const struct {
    std::vector<double> losses;
    double low, high;
  } cases[] = {
      {{2.0}, 1.8, 2.2},            // flat: 10 % of the value
      {{0.5, 0.5}, 0.4, 0.6},       // flat and small: at least 0.1
      {{-3.0}, -3.3, -2.7},         // by magnitude
      {{1.0, 3.0}, 0.84, 3.16},     // 8 % of the range on each side
  };
  for (const auto& c : cases) {
    LossChartData data;
    long long step = 0;
    for (double loss : c.losses) data.add_train(++step, 10, loss);
    const auto [low, high] = data.y_range();
    EXPECT_NEAR(low, c.low, 1e-9) << c.losses.front();
    EXPECT_NEAR(high, c.high, 1e-9) << c.losses.front();
  }
}

TEST(LossChartData, DecimationKeepsFirstEveryKthAndLast) {
  const auto series = [](int count) {
    std::vector<QPointF> points;
    for (int i = 0; i < count; ++i) points.emplace_back(i, i * 0.5);
    return points;
  };
  const auto xs = [](const std::vector<QPointF>& points) {
    std::vector<int> out;
    for (const QPointF& p : points) out.push_back(static_cast<int>(p.x()));
    return out;
  };
  EXPECT_EQ(xs(decimate_points(series(4), 4)), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(xs(decimate_points(series(10), 4)), (std::vector<int>{0, 3, 6, 9}));      // last kept anyway
  EXPECT_EQ(xs(decimate_points(series(11), 4)), (std::vector<int>{0, 3, 6, 9, 10}));  // last added
  EXPECT_EQ(xs(decimate_points(series(5), 0)), (std::vector<int>{0, 3, 4}));           // limit at least 2
}

TEST(LossChartWidget, LongRunStaysWithinTwoPointsPerPixelAndEndsAtTheLastPoint) {
  LossChartWidget chart;
  chart.resize(600, 300);
  chart.show();
  chart.reset("Waiting for initial validation.");
  EXPECT_TRUE(chart.message_label()->isVisibleTo(&chart));
  EXPECT_EQ(chart.message_label()->text(), "Waiting for initial validation.");

  chart.add_val_loss_point(0, 20000, 3.0);
  for (int step = 1; step <= 20000; ++step) chart.add_loss_point(step, 20000, 3.0 / step);
  chart.add_loss_point(20001, 20000, std::nan(""));
  chart.sync_series();

  EXPECT_FALSE(chart.message_label()->isVisibleTo(&chart));
  const int width = static_cast<int>(chart.chart()->plotArea().width());
  ASSERT_GT(width, 8);
  const QList<QPointF> drawn = chart.train_series()->points();
  EXPECT_LE(drawn.size(), 2 * width + 1);
  EXPECT_GT(drawn.size(), width / 2);
  EXPECT_EQ(drawn.front(), QPointF(1, 3.0));
  EXPECT_EQ(drawn.back(), QPointF(20000, 3.0 / 20000));
  EXPECT_EQ(chart.val_series()->points().size(), 1);
  EXPECT_EQ(chart.train_series()->name(), "train 0.0001");
  EXPECT_EQ(chart.val_series()->name(), "val 3.0000");

  chart.reset();
  EXPECT_TRUE(chart.train_series()->points().isEmpty());
  EXPECT_TRUE(chart.val_series()->points().isEmpty());
  EXPECT_EQ(chart.message_label()->text(), "Waiting for the first training batch.");
}

TEST(LossChartWidget, ColoursFollowTheApplicationTheme) {
  const QVariant before = qApp->property("activeTheme");
  const QString sheet = qApp->styleSheet();
  LossChartWidget chart;
  chart.show();
  qApp->setProperty("activeTheme", QVariant());
  qApp->setStyleSheet("QWidget#NothingHere { color: red; }");  // what a theme switch does
  EXPECT_EQ(chart.applied_theme(), "dark");
  EXPECT_EQ(chart.chart()->backgroundBrush().color(), QColor("#0B1023"));
  EXPECT_EQ(chart.train_series()->pen().color(), QColor("#36E2CF"));

  qApp->setProperty("activeTheme", "light");
  qApp->setStyleSheet("QWidget#NothingThere { color: blue; }");
  EXPECT_EQ(chart.applied_theme(), "light");
  EXPECT_EQ(chart.chart()->backgroundBrush().color(), QColor("#FFFFFF"));
  EXPECT_EQ(chart.train_series()->pen().color(), QColor("#0F8E83"));
  EXPECT_EQ(chart.val_series()->pen().color(), QColor("#6B5FD6"));

  qApp->setProperty("activeTheme", "sepia");  // unknown: dark
  qApp->setStyleSheet(sheet);
  EXPECT_EQ(chart.applied_theme(), "dark");
  qApp->setProperty("activeTheme", before);
}

}  // namespace
}  // namespace ldv::training
