#include "desktop_app/training/evaluation_view.h"

#include <QApplication>

#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>

#include <algorithm>

#include "desktop_app/training/loss_chart.h"

namespace ldv::training {
namespace {

const QString DASH = QStringLiteral("\u2014");

Json field(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object.at(key) : Json(nullptr);
}

QString text_of(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_number_integer()) return QString::number(value.get<long long>());
  if (value.is_number()) return QString::number(value.get<double>());
  return QString();
}

QTableWidgetItem* cell(const QString& text, Qt::Alignment alignment) {
  auto* item = new QTableWidgetItem(text);
  item->setTextAlignment(alignment | Qt::AlignVCenter);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  return item;
}

// Predictions in an accent that reads on both themes; recordings in the palette's highlight.
const QColor PREDICTED_COLOUR("#E07B39");

}  // namespace

QString format_rate(const Json& value) {
  if (!value.is_number()) return DASH;
  return QString::number(value.get<double>(), 'f', 3);
}

QString format_percent(const Json& value) {
  if (!value.is_number()) return DASH;
  return QString::number(value.get<double>() * 100.0, 'f', 1) + QLatin1Char('%');
}

std::vector<EvaluationKeyRow> evaluation_key_rows(const Json& report) {
  std::vector<EvaluationKeyRow> rows;
  const Json keys = field(report, "keys");
  if (!keys.is_array()) return rows;
  for (const Json& key : keys) {
    rows.push_back({text_of(field(key, "section")) + QStringLiteral(" / ") + text_of(field(key, "key")),
                    format_rate(field(key, "precision")), format_rate(field(key, "recall")),
                    format_rate(field(key, "f1")), text_of(field(key, "support"))});
  }
  return rows;
}

QString evaluation_summary_text(const Json& report) {
  if (!report.is_object() || !report.contains("frames")) return QStringLiteral("No evaluation yet.");
  const Json binary = field(report, "binary");
  return QStringLiteral("Frames %1 \u00b7 micro F1 %2 \u00b7 macro F1 %3")
      .arg(text_of(field(report, "frames")), format_rate(field(binary, "micro_f1")),
           format_rate(field(binary, "macro_f1")));
}

QString evaluation_noop_text(const Json& report) {
  const Json noop = field(report, "noop");
  return QStringLiteral("No-op frames: recorded %1, predicted %2")
      .arg(format_percent(field(noop, "recorded_rate")), format_percent(field(noop, "predicted_rate")));
}

QStringList evaluation_analog_lines(const Json& report) {
  QStringList lines;
  const Json analog = field(report, "analog");
  if (!analog.is_array()) return lines;
  for (const Json& section : analog) {
    lines << QStringLiteral("%1: MAE %2 %3, direction agreement %4 (%5 frames)")
                 .arg(text_of(field(section, "section")), format_rate(field(section, "mae")),
                      text_of(field(section, "unit")), format_percent(field(section, "direction_agreement")),
                      text_of(field(section, "direction_frames")));
  }
  return lines;
}

// ---- the view ----

EvaluationReportView::EvaluationReportView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("evaluationReport"));
  setAccessibleName(QStringLiteral("Evaluation report"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);

  summary_ = new QLabel(this);
  summary_->setObjectName(QStringLiteral("evaluationSummary"));
  summary_->setAccessibleDescription(QStringLiteral("Evaluation summary"));  // its text is what is read
  summary_->setWordWrap(true);
  layout->addWidget(summary_);

  table_ = new QTableWidget(0, 5, this);
  table_->setObjectName(QStringLiteral("evaluationKeyTable"));
  table_->setAccessibleName(QStringLiteral("Per-key evaluation"));
  table_->setHorizontalHeaderLabels({QStringLiteral("Key"), QStringLiteral("Precision"), QStringLiteral("Recall"),
                                     QStringLiteral("F1"), QStringLiteral("Support")});
  table_->verticalHeader()->setVisible(false);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setFocusPolicy(Qt::NoFocus);
  table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  for (int column = 1; column < 5; ++column) {
    table_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  }
  table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  layout->addWidget(table_);

  noop_ = new QLabel(this);
  noop_->setObjectName(QStringLiteral("evaluationNoop"));
  noop_->setAccessibleDescription(QStringLiteral("No-op rates"));  // its text is what is read
  layout->addWidget(noop_);

  analog_ = new QLabel(this);
  analog_->setObjectName(QStringLiteral("evaluationAnalog"));
  analog_->setAccessibleDescription(QStringLiteral("Analog motion"));  // its text is what is read
  analog_->setWordWrap(true);
  layout->addWidget(analog_);

  timeline_ = new EvaluationTimelineStrip(this);
  layout->addWidget(timeline_);
  layout->addStretch(1);
  clear();
}

void EvaluationReportView::clear() { set_report(Json()); }

void EvaluationReportView::set_report(const Json& report) {
  summary_->setText(evaluation_summary_text(report));
  const std::vector<EvaluationKeyRow> rows = evaluation_key_rows(report);
  table_->clearContents();
  table_->setRowCount(static_cast<int>(rows.size()));
  const Qt::Alignment numbers = Qt::AlignRight;
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const EvaluationKeyRow& row = rows[static_cast<std::size_t>(r)];
    table_->setItem(r, 0, cell(row.key, Qt::AlignLeft));
    table_->setItem(r, 1, cell(row.precision, numbers));
    table_->setItem(r, 2, cell(row.recall, numbers));
    table_->setItem(r, 3, cell(row.f1, numbers));
    table_->setItem(r, 4, cell(row.support, numbers));
  }
  // The table is as tall as its rows: a handful of keys should not leave an empty box.
  int height = table_->horizontalHeader()->sizeHint().height() + 2 * table_->frameWidth();
  for (int r = 0; r < table_->rowCount(); ++r) height += table_->rowHeight(r);
  table_->setFixedHeight(height);
  const bool has_report = report.is_object() && report.contains("frames");
  table_->setVisible(has_report);
  noop_->setVisible(has_report);
  noop_->setText(has_report ? evaluation_noop_text(report) : QString());
  const QStringList analog = evaluation_analog_lines(report);
  analog_->setVisible(!analog.isEmpty());
  analog_->setText(analog.join(QLatin1Char('\n')));
  timeline_->set_timeline(field(report, "timeline"));
  timeline_->setVisible(has_report && timeline_->row_count() > 0);
}

// ---- the timeline strip ----

EvaluationTimelineStrip::EvaluationTimelineStrip(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("evaluationTimeline"));
  setAccessibleName(QStringLiteral("Recorded and predicted keys per frame"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void EvaluationTimelineStrip::set_timeline(const Json& timeline) {
  rows_.clear();
  first_frame_ = field(timeline, "first_frame").is_number_integer() ? field(timeline, "first_frame").get<long long>() : 0;
  const Json rows = field(timeline, "rows");
  if (rows.is_array()) {
    for (const Json& row : rows) {
      rows_.push_back({text_of(field(row, "section")) + QStringLiteral(" / ") + text_of(field(row, "key")),
                       text_of(field(row, "recorded")), text_of(field(row, "predicted"))});
    }
  }
  setAccessibleDescription(rows_.empty() ? QString()
                                         : QStringLiteral("%1 keys from frame %2").arg(rows_.size()).arg(first_frame_));
  updateGeometry();
  update();
}

QSize EvaluationTimelineStrip::sizeHint() const {
  const int row_h = fontMetrics().height() + 6;
  return {480, static_cast<int>(rows_.size()) * row_h + fontMetrics().height() + 8};
}

void EvaluationTimelineStrip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The screens are themed by style sheets, not palettes: take the chart's colours of the theme.
  const LossChartColors theme =
      loss_chart_colors(qApp ? qApp->property("activeTheme").toString() : QStringLiteral("dark"));
  painter.fillRect(rect(), theme.surface);
  if (rows_.empty()) return;
  const QFontMetrics metrics = fontMetrics();
  int label_w = 0;
  for (const Row& row : rows_) label_w = std::max(label_w, metrics.horizontalAdvance(row.label));
  label_w = std::min(label_w + 12, width() / 3);
  const int row_h = metrics.height() + 6;
  const int plot_x = label_w;
  const int plot_w = std::max(1, width() - plot_x - 6);
  int frames = 0;
  for (const Row& row : rows_) frames = std::max({frames, static_cast<int>(row.recorded.size()), static_cast<int>(row.predicted.size())});
  if (frames == 0) return;
  const double frame_w = static_cast<double>(plot_w) / frames;
  const QColor recorded = theme.val;

  const auto draw_runs = [&](const QString& bits, int y, int h, const QColor& colour) {
    int i = 0;
    while (i < bits.size()) {
      if (bits[i] != QLatin1Char('1')) {
        ++i;
        continue;
      }
      int end = i;
      while (end < bits.size() && bits[end] == QLatin1Char('1')) ++end;
      painter.fillRect(QRectF(plot_x + i * frame_w, y, std::max(1.0, (end - i) * frame_w), h), colour);
      i = end;
    }
  };
  int y = 2;
  for (const Row& row : rows_) {
    painter.setPen(theme.title);
    painter.drawText(QRect(0, y, label_w - 8, row_h - 2), Qt::AlignRight | Qt::AlignVCenter,
                     metrics.elidedText(row.label, Qt::ElideMiddle, label_w - 8));
    painter.fillRect(QRect(plot_x, y + 1, plot_w, row_h - 4), theme.grid);
    const int half = (row_h - 4) / 2;
    draw_runs(row.recorded, y + 1, half, recorded);
    draw_runs(row.predicted, y + 1 + half, row_h - 4 - half, PREDICTED_COLOUR);
    y += row_h;
  }
  painter.setPen(theme.muted);
  painter.drawText(QRect(plot_x, y, plot_w, metrics.height() + 4), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("frame %1 \u2014 recorded above, predicted below").arg(first_frame_));
  painter.drawText(QRect(plot_x, y, plot_w, metrics.height() + 4), Qt::AlignRight | Qt::AlignVCenter,
                   QString::number(first_frame_ + frames - 1));
}

}  // namespace ldv::training
