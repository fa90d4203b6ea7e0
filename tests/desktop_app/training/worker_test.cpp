// The training screen's worker on a thread of its own: its signals reach the GUI thread, every
// run ends with exactly one of finished / stopped / error, and stop and save-and-stop requests
// from the GUI thread are honoured.
//
// The tensor headers come before Qt's: Qt's `slots` keyword macro breaks them otherwise.
#include "models/v1/training/loop/session.h"
#include "tests/models/v1/training/trainer_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include "desktop_app/training/worker.h"

namespace ldv::training {
namespace {

namespace fs = std::filesystem;
using namespace models::v1::trainer_test;

// What the GUI thread received, in order.
struct Received {
  QStringList status;
  std::vector<int> progress;
  std::vector<qlonglong> loss_steps, val_steps;
  std::vector<qlonglong> checkpoint_epochs;
  QStringList ends;  // "finished", "stopped", "error"
  QString message, path, report;
  QVariantMap summary;
  bool all_on_gui_thread = true;
};

class TrainingWorkerTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    write_dataset(root_ / "datasets" / "run1", toggling_frames(24));
    project_.root = root_;
    project_.metadata.name = "Worker test";
    project_.metadata.model_version = "v1";
  }

  void write_config(const std::function<void(Json&)>& edit = {}) {
    Json config = tiny_config_json(Json::array({"datasets/run1"}), "checkpoints/current_run");
    config["training"]["epochs"] = 1;
    config["training"]["calibrate_binary_thresholds"] = false;
    if (edit) edit(config);
    write_json_file(root_ / "config.json", config);
  }

  // Runs a worker on its own thread until its end signal arrives (the deadline only keeps a
  // broken run from hanging the suite). `on_first_loss` runs on the GUI thread.
  Received run_worker(const std::function<void(TrainingWorker&)>& on_first_loss = {}) {
    Received got;
    auto* thread = new QThread;
    auto* worker = new TrainingWorker(project_, root_ / "config.json", std::nullopt);
    worker->configure_session = [](models::v1::TrainingSessionOptions& options) {
      options.features = stand_in_features;
    };
    worker->moveToThread(thread);
    QObject context;
    const auto on_gui = [&got] { got.all_on_gui_thread &= QThread::currentThread() == qApp->thread(); };
    QObject::connect(thread, &QThread::started, worker, &TrainingWorker::run);
    QObject::connect(worker, &TrainingWorker::status, &context, [&, on_gui](const QString& line) {
      on_gui();
      got.status << line;
    });
    QObject::connect(worker, &TrainingWorker::progress, &context, [&](int p) { got.progress.push_back(p); });
    QObject::connect(worker, &TrainingWorker::loss_point, &context, [&, on_gui](qlonglong done, qlonglong, double) {
      on_gui();
      got.loss_steps.push_back(done);
      if (got.loss_steps.size() == 1 && on_first_loss) on_first_loss(*worker);
    });
    QObject::connect(worker, &TrainingWorker::val_loss_point, &context,
                     [&](qlonglong done, qlonglong, double) { got.val_steps.push_back(done); });
    QObject::connect(worker, &TrainingWorker::checkpoint_saved, &context,
                     [&](const QString&, qlonglong epoch, double) { got.checkpoint_epochs.push_back(epoch); });
    QObject::connect(worker, &TrainingWorker::finished, &context,
                     [&, on_gui](const QString& message, const QString& path, const QVariantMap& summary) {
                       on_gui();
                       got.ends << "finished";
                       got.message = message;
                       got.path = path;
                       got.summary = summary;
                     });
    QObject::connect(worker, &TrainingWorker::stopped, &context, [&](const QString& message) {
      got.ends << "stopped";
      got.message = message;
    });
    QObject::connect(worker, &TrainingWorker::error, &context, [&](const QString& report) {
      got.ends << "error";
      got.report = report;
    });
    thread->start();
    QElapsedTimer deadline;
    deadline.start();
    while (got.ends.isEmpty() && deadline.elapsed() < 300000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (got.ends.isEmpty()) worker->request_stop();  // a hung run fails below instead of blocking
    thread->quit();
    thread->wait();
    // Anything still queued (a second end signal would be a fault) is delivered now.
    QCoreApplication::processEvents();
    delete worker;
    delete thread;
    return got;
  }

  projects::Project project_;
};

TEST_F(TrainingWorkerTest, RunReportsProgressAndPointsOnTheGuiThreadAndFinishesOnce) {
  write_config();
  const Received got = run_worker();

  ASSERT_EQ(got.ends, QStringList{"finished"}) << got.report.toStdString();
  EXPECT_TRUE(got.all_on_gui_thread);
  EXPECT_EQ(got.message, "Training finished.");
  EXPECT_EQ(fs::path(got.path.toStdString()), root_ / "checkpoints" / "current_run" / "final_model.pt");
  EXPECT_TRUE(fs::exists(got.path.toStdString()));
  EXPECT_EQ(got.summary.value("model_version").toString(), "v1");
  EXPECT_EQ(got.summary.value("epochs").toLongLong(), 1);
  EXPECT_EQ(got.summary.value("val_loss").typeId(), QMetaType::Double);
  EXPECT_TRUE(got.summary.value("finished_at").toString().endsWith('Z'));

  EXPECT_TRUE(got.status.contains("Loading training config: config.json"));
  EXPECT_TRUE(got.status.contains("Final trained model bundle is ready at checkpoints/current_run/final_model.pt."));
  ASSERT_FALSE(got.progress.empty());
  EXPECT_EQ(got.progress.front(), 0);
  EXPECT_EQ(got.progress.back(), 100);
  EXPECT_EQ(got.loss_steps, (std::vector<qlonglong>{1, 2, 3, 4, 5}));
  ASSERT_FALSE(got.val_steps.empty());
  EXPECT_EQ(got.val_steps.front(), 0);
  EXPECT_EQ(got.checkpoint_epochs, std::vector<qlonglong>{1});
}

TEST_F(TrainingWorkerTest, RequestsFromTheGuiThreadEndTheRunAsAsked) {
  struct Case {
    std::string name;
    std::function<void(TrainingWorker&)> request;
    QString end, message;
  };
  const std::vector<Case> cases = {
      {"stop", [](TrainingWorker& w) { w.request_stop(); }, "stopped", "Training stopped by user."},
      {"save and stop", [](TrainingWorker& w) { w.request_save_and_stop(); }, "finished",
       "Current model saved. Training stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "checkpoints");
    write_config([](Json& config) { config["training"]["epochs"] = 50; });
    const Received got = run_worker(c.request);

    ASSERT_EQ(got.ends, QStringList{c.end}) << got.report.toStdString();
    EXPECT_EQ(got.message, c.message);
    EXPECT_LT(got.loss_steps.size(), 50u * 5u);
    EXPECT_FALSE(fs::exists(root_ / "checkpoints" / "current_run" / "final_model.pt"));
    if (c.end == "finished") {
      EXPECT_EQ(got.summary.value("checkpoint_kind").toString(), "manual");
      EXPECT_TRUE(fs::path(got.path.toStdString()).filename().string().rfind("manual_", 0) == 0);
      EXPECT_TRUE(fs::exists(got.path.toStdString()));
    }
  }
}

TEST_F(TrainingWorkerTest, FailuresEndWithAnErrorReportHoldingTheMessage) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    QString message;
  };
  const std::vector<Case> cases = {
      {"configuration", [](Json& c) { c["data"]["context_len"] = 9; }, "ValueError: context_len=9 > max_seq_len=8"},
      {"device", [](Json& c) { c["training"]["device"] = "cuda"; },
       "RuntimeError: training device is set to 'cuda', but CUDA is not available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.edit);
    const Received got = run_worker();
    ASSERT_EQ(got.ends, QStringList{"error"});
    EXPECT_TRUE(got.report.startsWith("Training failed: ")) << got.report.toStdString();
    EXPECT_TRUE(got.report.contains(c.message)) << got.report.toStdString();
    EXPECT_TRUE(got.loss_steps.empty());
  }
}

}  // namespace
}  // namespace ldv::training
