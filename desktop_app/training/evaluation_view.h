#pragma once
// The evaluation report of a model in the training screen: a compact per-key table, the idle and
// analog lines and a strip of recorded against predicted keys per frame. The report document is
// the one evaluation.json holds (models/v1/evaluation/evaluation_report.h).
#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

#include "common/json.h"

class QLabel;
class QTableWidget;

namespace ldv::training {

// A rate with 3 decimals, or an em dash when the report has none (no denominator).
QString format_rate(const Json& value);
// A share as a percentage with one decimal ("12.5%"), or an em dash.
QString format_percent(const Json& value);

// One row of the key table: Key ("section / key"), Precision, Recall, F1, Support.
struct EvaluationKeyRow {
  QString key;
  QString precision;
  QString recall;
  QString f1;
  QString support;
};
std::vector<EvaluationKeyRow> evaluation_key_rows(const Json& report);

// "Frames 120 · micro F1 0.812 · macro F1 0.775", or the empty-state text without a report.
QString evaluation_summary_text(const Json& report);
// "No-op frames: recorded 20.0%, predicted 18.3%".
QString evaluation_noop_text(const Json& report);
// One line per analog section: "aim: MAE 3.250 px, direction agreement 87.5% (40 frames)".
QStringList evaluation_analog_lines(const Json& report);

class EvaluationTimelineStrip;

class EvaluationReportView : public QWidget {
  Q_OBJECT
 public:
  explicit EvaluationReportView(QWidget* parent = nullptr);

  void set_report(const Json& report);
  void clear();

  QTableWidget* key_table() const { return table_; }
  QLabel* summary_label() const { return summary_; }
  QLabel* noop_label() const { return noop_; }
  QLabel* analog_label() const { return analog_; }
  EvaluationTimelineStrip* timeline() const { return timeline_; }

 private:
  QLabel* summary_ = nullptr;
  QTableWidget* table_ = nullptr;
  QLabel* noop_ = nullptr;
  QLabel* analog_ = nullptr;
  EvaluationTimelineStrip* timeline_ = nullptr;
};

// Recorded (upper half) and predicted (lower half) presses per frame, one row per key, painted
// with the palette so that it follows the theme.
class EvaluationTimelineStrip : public QWidget {
  Q_OBJECT
 public:
  explicit EvaluationTimelineStrip(QWidget* parent = nullptr);

  void set_timeline(const Json& timeline);
  int row_count() const { return static_cast<int>(rows_.size()); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Row {
    QString label;
    QString recorded;
    QString predicted;
  };
  std::vector<Row> rows_;
  long long first_frame_ = 0;
};

}  // namespace ldv::training
