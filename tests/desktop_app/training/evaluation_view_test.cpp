// The evaluation report view filled from a report document, and the evaluation worker on its own
// thread writing the report files beside a small trained model.
#include <gtest/gtest.h>

// The tensor library's headers first: they use names that Qt defines as macros (slots).
#include "models/v1/evaluation/evaluation_report.h"
#include "models/v1/evaluation/evaluator.h"
#include "models/v1/training/loop/trainer.h"
#include "tests/models/v1/training/trainer_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTableWidget>
#include <QThread>

#include "common/fs.h"
#include "desktop_app/training/evaluation_view.h"
#include "desktop_app/training/evaluation_worker.h"
#include "recorder/keybinds_io.h"

namespace ldv::training {
namespace {

namespace fs = std::filesystem;
using namespace models::v1::trainer_test;

// Keys W (held twice, predicted once rightly and once wrongly), Q (never pressed) and a mouse section.
Json small_report() {
  const recorder::KeybindList list = recorder::deserialize_keybinds(Json::parse(R"([
    {"section_name": "move", "keys": [{"name": "W", "type": "keyboard", "code": {"vk": 87}},
                                      {"name": "Q", "type": "keyboard", "code": {"vk": 81}}]},
    {"section_name": "aim", "keys": [{"name": "look", "type": "mouse_delta"}]}])"));
  const auto token = [](int w, int dx) {
    return Json{{"move", {w, 0}}, {"aim", {{"dx", dx}, {"dy", 0}}}};
  };
  std::vector<models::v1::EvaluationPair> pairs = {
      {"d", 0, token(1, 10), token(1, 4)}, {"d", 1, token(1, 0), token(0, 0)}, {"d", 2, token(0, 0), token(1, 0)},
      {"d", 3, token(0, 0), token(0, 5)}};
  return models::v1::compute_evaluation_report(pairs, list, {{"move", {0.4, 0.5}}});
}

QStringList row_texts(const QTableWidget& table, int row) {
  QStringList texts;
  for (int column = 0; column < table.columnCount(); ++column) texts << table.item(row, column)->text();
  return texts;
}

TEST(EvaluationReportViewTest, FillsTheTableAndLinesFromTheReport) {
  EvaluationReportView view;
  view.resize(600, 500);
  view.set_report(small_report());

  QTableWidget& table = *view.key_table();
  ASSERT_EQ(table.rowCount(), 2);
  ASSERT_EQ(table.columnCount(), 5);
  QStringList headers;
  for (int column = 0; column < 5; ++column) headers << table.horizontalHeaderItem(column)->text();
  EXPECT_EQ(headers, (QStringList{"Key", "Precision", "Recall", "F1", "Support"}));
  // W: tp 1, fp 1, fn 1. Q: never pressed nor predicted, so no rates.
  EXPECT_EQ(row_texts(table, 0), (QStringList{"move / W", "0.500", "0.500", "0.500", "2"}));
  EXPECT_EQ(row_texts(table, 1), (QStringList{"move / Q", "\u2014", "\u2014", "\u2014", "0"}));

  EXPECT_EQ(view.summary_label()->text(), "Frames 4 \u00b7 micro F1 0.500 \u00b7 macro F1 0.500");
  // Recorded idle: frames 2 and 3. Predicted idle: frame 1 only.
  EXPECT_EQ(view.noop_label()->text(), "No-op frames: recorded 50.0%, predicted 25.0%");
  // |4 - 10| + |5 - 0| over 4 frames and 2 axes; only frame 0 moves in both.
  EXPECT_EQ(view.analog_label()->text(), "aim: MAE 1.375 px, direction agreement 100.0% (1 frames)");
  EXPECT_EQ(view.timeline()->row_count(), 3);  // W, Q and the mouse section

  // Painting works offscreen with either palette.
  QImage image(view.size(), QImage::Format_ARGB32);
  view.render(&image);

  view.clear();
  EXPECT_EQ(table.rowCount(), 0);
  EXPECT_EQ(view.summary_label()->text(), "No evaluation yet.");
  EXPECT_TRUE(view.key_table()->isHidden());
  EXPECT_EQ(view.timeline()->row_count(), 0);
}

TEST(EvaluationReportViewTest, EveryPartHasAnAccessibleName) {
  EvaluationReportView view;
  EXPECT_FALSE(view.accessibleName().isEmpty());
  for (QWidget* child : view.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    // Text lines are read by their text and described by what they are; the rest is named.
    if (qobject_cast<QLabel*>(child)) {
      EXPECT_FALSE(child->accessibleDescription().isEmpty()) << child->objectName().toStdString();
    } else {
      EXPECT_FALSE(child->accessibleName().isEmpty()) << child->objectName().toStdString();
    }
    EXPECT_FALSE(child->objectName().isEmpty()) << child->metaObject()->className();
  }
}

// What the GUI thread received from one worker.
struct Ended {
  QStringList ends;  // "finished", "failed"
  QString json_path, html_path, message;
  std::vector<int> progress;
  bool on_gui_thread = true;
};

class EvaluationWorkerTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const fs::path dataset = write_dataset(root_ / "datasets" / "run1", toggling_frames(24), true);
    build_shards(dataset);
    Json config = tiny_config_json(Json::array({"datasets/run1"}), "checkpoints/run");
    config["training"]["epochs"] = 1;
    write_json_file(root_ / "config.json", config);
    models::v1::run_training_command(root_ / "config.json", [](const std::string&) {});
    model_ = root_ / "checkpoints" / "run" / "epoch_001.pt";
  }

  Ended run_worker(bool stop_first) {
    Ended got;
    auto* thread = new QThread;
    auto* worker = new EvaluationWorker(model_, {});
    worker->configure = [](models::v1::EvaluationOptions& options) {
      options.features = stand_in_features;
    };
    if (stop_first) worker->request_stop();
    worker->moveToThread(thread);
    QObject context;
    QObject::connect(thread, &QThread::started, worker, &EvaluationWorker::run);
    QObject::connect(worker, &EvaluationWorker::progress, &context, [&](int percent) { got.progress.push_back(percent); });
    QObject::connect(worker, &EvaluationWorker::finished, &context, [&](const QString& json, const QString& html) {
      got.on_gui_thread &= QThread::currentThread() == qApp->thread();
      got.ends << "finished";
      got.json_path = json;
      got.html_path = html;
    });
    QObject::connect(worker, &EvaluationWorker::failed, &context, [&](const QString& message) {
      got.ends << "failed";
      got.message = message;
    });
    thread->start();
    QElapsedTimer deadline;
    deadline.start();
    while (got.ends.isEmpty() && deadline.elapsed() < 120000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    thread->quit();
    thread->wait();
    QCoreApplication::processEvents();
    delete worker;
    delete thread;
    return got;
  }

  fs::path model_;
};

TEST_F(EvaluationWorkerTest, WritesBothFilesBesideTheModel) {
  const Ended got = run_worker(false);
  ASSERT_EQ(got.ends, QStringList{"finished"}) << got.message.toStdString();
  EXPECT_TRUE(got.on_gui_thread);
  const fs::path json = model_.parent_path() / "evaluation.json";
  const fs::path html = model_.parent_path() / "evaluation.html";
  EXPECT_EQ(got.json_path.toStdString(), path_text(json));
  EXPECT_EQ(got.html_path.toStdString(), path_text(html));
  // The model's own dataset: 23 windows, the last 5 held out for validation.
  const Json report = read_json_file(json);
  EXPECT_EQ(report["frames"], 5);
  EXPECT_EQ(report["datasets"][0]["scope"], "validation");
  EXPECT_NE(read_file_bytes(html).find("<svg"), std::string::npos);
  ASSERT_FALSE(got.progress.empty());
  EXPECT_EQ(got.progress.back(), 100);

  // The view takes the written document as it is.
  EvaluationReportView view;
  view.set_report(report);
  EXPECT_EQ(view.key_table()->rowCount(), 3);
}

TEST_F(EvaluationWorkerTest, AStopBeforeTheFirstBatchWritesNothing) {
  const Ended got = run_worker(true);
  EXPECT_EQ(got.ends, QStringList{"failed"});
  EXPECT_EQ(got.message, "Evaluation stopped.");
  EXPECT_FALSE(fs::exists(model_.parent_path() / "evaluation.json"));
  EXPECT_FALSE(fs::exists(model_.parent_path() / "evaluation.html"));
}

}  // namespace
}  // namespace ldv::training
