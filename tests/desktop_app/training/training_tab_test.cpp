// The training screen on Qt's offscreen platform: capture and checkpoint tables, the start
// refusals, and whole runs through the real worker on a tiny network with stand-in features
// (saving the result as a trained model, and stopping).
// Tensor headers come before Qt's: Qt defines "slots" as a macro.
#include "models/v1/evaluation/evaluator.h"
#include "models/v1/training/loop/session.h"
#include "tests/models/v1/training/trainer_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QPointer>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/json.h"
#include "desktop_app/training/evaluation_view.h"
#include "desktop_app/training/evaluation_worker.h"
#include "desktop_app/training/loss_chart.h"
#include "desktop_app/training/tab.h"
#include "desktop_app/training/worker.h"
#include "tests/desktop_app/dialog_script.h"
#include "tests/desktop_app/shell_test_support.h"

namespace ldv::training {
namespace {

namespace fs = std::filesystem;
namespace tt = models::v1::trainer_test;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using test::DialogScript;

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

QStringList log_lines(const TrainingTab& tab) { return tab.log_view()->toPlainText().split('\n'); }

class TrainingTabTest : public ::testing::Test {
 protected:
  void SetUp() override { project = root.create("Alpha"); }

  // A dataset the capture scan lists (only metadata.json matters to it).
  fs::path add_capture(const std::string& name) {
    const fs::path dir = project.datasets_dir() / name;
    write_text(dir / "metadata.json", "[\n]\n");
    return dir;
  }

  std::unique_ptr<TrainingTab> make_tab(TrainingTabServices services = {}) {
    auto tab = std::make_unique<TrainingTab>(project, nullptr, nullptr, std::move(services));
    test::drain_events();  // the first scans run on the next turn of the event loop
    return tab;
  }

  test::ProjectsRoot root;
  projects::Project project;
  test::MessageRecorder messages;
};

TEST_F(TrainingTabTest, StartWithoutSelectedCapturesWarnsAndStartsNothing) {
  auto tab = make_tab();
  EXPECT_FALSE(tab->start_button()->isEnabled());  // no captures at all
  tab->start_training();
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].kind, ui::MessageKind::Warning);
  EXPECT_EQ(messages.messages[0].title, "No Captures Selected");
  EXPECT_EQ(messages.messages[0].text, "Select at least one capture before training.");

  add_capture("alpha");
  tab->refresh_captures();
  EXPECT_TRUE(tab->start_button()->isEnabled());
  tab->set_all_captures_checked(false);
  tab->start_training();
  ASSERT_EQ(messages.messages.size(), 2u);
  EXPECT_EQ(messages.messages[1].title, "No Captures Selected");

  // With a capture but no keybinds, the setup fails before anything starts.
  tab->set_all_captures_checked(true);
  tab->start_training();
  ASSERT_EQ(messages.messages.size(), 3u);
  EXPECT_EQ(messages.messages[2].kind, ui::MessageKind::Critical);
  EXPECT_EQ(messages.messages[2].title, "Training Setup Failed");
  EXPECT_TRUE(messages.messages[2].text.contains("before training.")) << messages.messages[2].text.toStdString();
  EXPECT_FALSE(tab->has_running_thread());
  EXPECT_FALSE(tab->status_bar()->isVisibleTo(tab.get()));
}

TEST_F(TrainingTabTest, RescanKeepsTheUsersChoiceOfCaptures) {
  const fs::path a = add_capture("a_capture");
  const fs::path b = add_capture("b_capture");
  auto tab = make_tab();
  ASSERT_EQ(tab->captures_table()->rowCount(), 2);
  EXPECT_EQ(tab->selected_capture_dirs(), (std::vector<fs::path>{a, b}));  // nothing checked before: all
  EXPECT_EQ(tab->capture_total_label()->text(), "Total recorded: 0 frames in 2 captures");

  tab->captures_table()->item(0, 0)->setCheckState(Qt::Unchecked);
  const fs::path c = add_capture("c_capture");
  tab->refresh_captures();
  // The unchecked one stays unchecked; the new one arrives unchecked because some were checked.
  EXPECT_EQ(tab->selected_capture_dirs(), (std::vector<fs::path>{b}));
  EXPECT_EQ(tab->captures_table()->item(2, 1)->text(), "c_capture");

  // Nothing checked: a rescan checks every capture again.
  tab->set_all_captures_checked(false);
  tab->refresh_captures();
  EXPECT_EQ(tab->selected_capture_dirs(), (std::vector<fs::path>{a, b, c}));
}

TEST_F(TrainingTabTest, CheckpointTableSelectionAndDeleteAll) {
  const fs::path dir = project.checkpoints_dir() / "current_run";
  auto tab = make_tab();
  EXPECT_EQ(tab->checkpoints_table()->rowCount(), 0);
  EXPECT_EQ(tab->checkpoint_status_label()->text(),
            "No checkpoints found. They appear here after epoch saves or Save Model Now.");
  EXPECT_FALSE(tab->delete_all_button()->isEnabled());
  tab->delete_all_checkpoints();  // no directory: nothing asked
  EXPECT_TRUE(messages.messages.empty());

  write_text(dir / "epoch_001.pt", "x");
  write_text(dir / "epoch_001.json", R"({"checkpoint_kind": "epoch", "completed_epoch": 1, "train_loss": 0.5})");
  write_text(dir / "manual_20240501T093012Z.pt", std::string(150'000, 'x'));
  write_text(dir / "final_model.pt", "keep");
  fs::last_write_time(dir / "epoch_001.pt", fs::file_time_type::clock::now() - std::chrono::minutes(5));
  tab->refresh_epoch_checkpoints();
  QTableWidget* table = tab->checkpoints_table();
  ASSERT_EQ(table->rowCount(), 2);
  const QStringList first = {"Epoch", "1", "-", "0.5000", "\u2013"};
  for (int column = 0; column < first.size(); ++column) EXPECT_EQ(table->item(0, column)->text(), first[column]);
  EXPECT_EQ(table->item(1, 0)->text(), "Manual");
  EXPECT_EQ(table->item(1, 1)->text(), "?");
  EXPECT_EQ(table->item(1, 6)->text(), "0.1 MB");
  EXPECT_TRUE(tab->checkpoint_status_label()->text().startsWith("Select a checkpoint to resume training"));
  EXPECT_FALSE(tab->save_checkpoint_button()->isEnabled());
  EXPECT_TRUE(tab->delete_all_button()->isEnabled());

  // The selection survives a rescan; Deselect clears it (the next run starts from scratch).
  table->selectRow(1);
  EXPECT_TRUE(tab->save_checkpoint_button()->isEnabled());
  tab->refresh_epoch_checkpoints();
  EXPECT_EQ(tab->selected_resume_checkpoint(), dir / "manual_20240501T093012Z.pt");
  tab->deselect_checkpoint();
  EXPECT_EQ(tab->selected_resume_checkpoint(), std::nullopt);
  EXPECT_FALSE(tab->save_checkpoint_button()->isEnabled());
  tab->save_selected_checkpoint();
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].title, "No Checkpoint Selected");

  // A selected file that is no checkpoint cannot be exported.
  table->selectRow(0);
  tab->save_selected_checkpoint();
  ASSERT_EQ(messages.messages.size(), 2u);
  EXPECT_EQ(messages.messages[1].title, "Checkpoint Export Failed");

  messages.answer = false;
  tab->delete_all_checkpoints();
  ASSERT_EQ(messages.messages.size(), 3u);
  EXPECT_EQ(messages.messages[2].title, "Delete Checkpoints");
  EXPECT_EQ(messages.messages[2].text,
            "Delete all checkpoint files in checkpoints/current_run/?\n"
            "Saved trained models and final_model.pt will not be affected.");
  EXPECT_EQ(table->rowCount(), 2);
  messages.answer = true;
  tab->delete_all_checkpoints();
  EXPECT_EQ(table->rowCount(), 0);
  EXPECT_FALSE(fs::exists(dir / "epoch_001.json"));
  EXPECT_TRUE(fs::exists(dir / "final_model.pt"));
}

TEST_F(TrainingTabTest, TheBestEpochIsMarkedInTheTableAndNamedBelowIt) {
  const fs::path dir = project.checkpoints_dir() / "current_run";
  const std::vector<std::pair<int, double>> epochs = {{1, 0.61}, {2, 0.41204}, {3, 0.55}};
  for (const auto& [epoch, loss] : epochs) {
    const std::string stem = "epoch_00" + std::to_string(epoch);
    write_text(dir / (stem + ".pt"), "x");
    write_text(dir / (stem + ".json"),
               Json{{"checkpoint_kind", "epoch"}, {"completed_epoch", epoch}, {"val_loss", loss},
                    {"best_epoch", epoch == 1 ? 1 : 2}, {"best_val_loss", epoch == 1 ? 0.61 : 0.41204}}
                   .dump());
    fs::last_write_time(dir / (stem + ".pt"), fs::file_time_type::clock::now() - std::chrono::minutes(10 - epoch));
  }
  auto tab = make_tab();
  QTableWidget* table = tab->checkpoints_table();
  ASSERT_EQ(table->rowCount(), 3);
  EXPECT_EQ(table->item(0, 1)->text(), "1");
  EXPECT_EQ(table->item(1, 1)->text(), "2 (best)");
  EXPECT_EQ(table->item(1, 4)->toolTip(), "Best epoch: 2 (validation loss 0.4120)");
  EXPECT_EQ(table->item(2, 1)->text(), "3");
  EXPECT_TRUE(tab->checkpoint_status_label()->text().endsWith(" Best epoch: 2 (validation loss 0.4120)."))
      << tab->checkpoint_status_label()->text().toStdString();
}

TEST_F(TrainingTabTest, LogKeepsTheNewestLinesAndTogglesAutoscroll) {
  auto tab = make_tab();
  tab->autoscroll_button()->click();
  EXPECT_EQ(tab->autoscroll_button()->text(), "Autoscroll: OFF");
  tab->autoscroll_button()->click();
  EXPECT_EQ(tab->autoscroll_button()->text(), "Autoscroll: ON");
  for (int i = 0; i < LOG_LINE_LIMIT + 5; ++i) tab->log_view()->appendPlainText(QString("line %1").arg(i));
  const QStringList lines = log_lines(*tab);
  EXPECT_EQ(lines.size(), LOG_LINE_LIMIT);
  EXPECT_EQ(lines.front(), "line 5");
  tab->copy_log();
  EXPECT_EQ(QApplication::clipboard()->text().split('\n').size(), LOG_LINE_LIMIT);
  tab->clear_log();
  EXPECT_TRUE(tab->log_view()->toPlainText().isEmpty());
}

// A whole run through the screen: the real worker with the tier's configuration swapped for a
// tiny network and the backbone for stand-in features.
class TrainingRunTest : public TrainingTabTest {
 protected:
  void SetUp() override {
    TrainingTabTest::SetUp();
    write_json_file(project.keybinds_path(), tt::keybinds_json());
    capture = tt::write_dataset(project.datasets_dir() / "run_capture", tt::toggling_frames(40));
    tiny_config = project.root / "tiny_config.json";
    write_json_file(tiny_config,
                    tt::tiny_config_json(Json::array({capture.string()}),
                                         (project.checkpoints_dir() / "current_run").string()));
  }

  TrainingTabServices services() {
    TrainingTabServices services;
    const fs::path config = tiny_config;
    services.prepare_worker = [config](TrainingWorker& worker) {
      worker.configure_session = [config](models::v1::TrainingSessionOptions& options) {
        options.config_path = config;
        options.features = tt::stand_in_features;
      };
    };
    services.prepare_evaluation = [](EvaluationWorker& worker) {
      worker.configure = [](models::v1::EvaluationOptions& options) { options.features = tt::stand_in_features; };
    };
    return services;
  }

  fs::path capture;
  fs::path tiny_config;
};

TEST_F(TrainingRunTest, FinishedRunPlotsAndSavesTheModel) {
  auto tab = make_tab(services());
  QSignalSpy saved(tab.get(), &ui::WorkspaceTab::checkpoints_changed);
  QSignalSpy status(tab.get(), &TrainingTab::training_status_changed);
  DialogScript dialogs;
  dialogs.then("Name Trained Model", [](QDialog* dialog) {
    auto* input = qobject_cast<QInputDialog*>(dialog);
    ASSERT_NE(input, nullptr);
    EXPECT_TRUE(input->textValue().startsWith("Model ")) << input->textValue().toStdString();
    input->setTextValue("Tiny Run");
    input->accept();
  });

  tab->start_training();
  ASSERT_TRUE(messages.messages.empty()) << messages.messages[0].text.toStdString();
  EXPECT_TRUE(tab->has_running_thread());
  EXPECT_FALSE(tab->start_button()->isEnabled());
  EXPECT_TRUE(tab->stop_button()->isEnabled());
  EXPECT_EQ(tab->inner_tabs()->currentIndex(), 2);
  EXPECT_TRUE(tab->status_bar()->isVisibleTo(tab.get()));
  EXPECT_EQ(log_lines(*tab).front(), "Saved training config to config.json");
  // What the screen wrote is the configuration built from the panel, for this capture.
  const Json written = read_json_file(project.config_path());
  EXPECT_EQ(written["data"]["dataset_dirs"], Json::array({"datasets/run_capture"}));

  ASSERT_TRUE(wait_until([&] { return !tab->has_running_thread(); }, 240'000)) << "run did not end";
  test::drain_events();

  EXPECT_FALSE(tab->loss_chart()->data().train().empty());
  EXPECT_FALSE(tab->loss_chart()->data().val().empty());
  EXPECT_EQ(tab->progress_bar()->value(), 100);
  EXPECT_EQ(tab->percent_label()->text(), "100%");
  const QStringList lines = log_lines(*tab);
  EXPECT_TRUE(lines.contains("Training finished.")) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines.contains("Saved trained model 'Tiny Run' to trained_models/tiny_run")) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines.filter(QRegularExpression("^Saved epoch checkpoint: epoch 2  train_loss=\\d+\\.\\d{4}  \u2192 epoch_002\\.pt$"))
                  .size() == 1)
      << lines.join('\n').toStdString();
  // The run validated: the log and the checkpoint list both name the epoch the bundle holds.
  EXPECT_EQ(lines.filter(QRegularExpression("^Best epoch: [12] \\(validation loss \\d+\\.\\d{4}\\)$")).size(), 1)
      << lines.join('\n').toStdString();
  EXPECT_TRUE(tab->checkpoint_status_label()->text().contains(
      QRegularExpression(" Best epoch: [12] \\(validation loss \\d+\\.\\d{4}\\)\\.$")))
      << tab->checkpoint_status_label()->text().toStdString();
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].title, "Save Trained Model");
  EXPECT_EQ(messages.messages[0].text, "Training finished. Save this trained model to the current project?");
  EXPECT_TRUE(fs::exists(project.trained_models_dir() / "tiny_run" / "model.pt"));
  EXPECT_EQ(saved.count(), 1);

  // Back to idle; the newest epoch checkpoint is selected for the next start.
  EXPECT_TRUE(tab->start_button()->isEnabled());
  EXPECT_FALSE(tab->stop_button()->isEnabled());
  EXPECT_FALSE(tab->save_now_button()->isEnabled());
  EXPECT_FALSE(tab->status_bar()->isVisibleTo(tab.get()));
  EXPECT_TRUE(tab->remaining_label()->text().isEmpty());
  ASSERT_FALSE(status.isEmpty());
  EXPECT_EQ(status.first().at(0).toString(), QString::fromUtf8("Starting\u2026"));
  EXPECT_EQ(status.last().at(0).toString(), QString());
  EXPECT_EQ(tab->selected_resume_checkpoint(), project.checkpoints_dir() / "current_run" / "epoch_002.pt");

  // The finished model was evaluated on the held-out tail of its capture, beside the bundle.
  ASSERT_TRUE(wait_until([&] { return tab->evaluation_thread() == nullptr; }, 120'000)) << "evaluation did not end";
  test::drain_events();
  EXPECT_TRUE(fs::exists(project.checkpoints_dir() / "current_run" / "evaluation.json"));
  EXPECT_TRUE(fs::exists(project.checkpoints_dir() / "current_run" / "evaluation.html"));
  EXPECT_TRUE(tab->report_view()->isVisibleTo(tab.get())) << tab->report_status_label()->text().toStdString();
  EXPECT_GT(tab->report_view()->key_table()->rowCount(), 0);
  EXPECT_TRUE(tab->report_status_label()->text().startsWith("Saved to checkpoints/current_run/evaluation.json"))
      << tab->report_status_label()->text().toStdString();

  // Starting again resumes from that checkpoint; with no epochs left the run fails and says so.
  tab->start_training();
  EXPECT_EQ(log_lines(*tab).front(), "Resuming training from checkpoint: epoch_002.pt");
  ASSERT_TRUE(wait_until([&] { return !tab->has_running_thread(); }, 120'000)) << "run did not end";
  test::drain_events();
  ASSERT_EQ(messages.messages.size(), 2u);
  EXPECT_EQ(messages.messages[1].kind, ui::MessageKind::Critical);
  EXPECT_EQ(messages.messages[1].title, "Training Failed");
  EXPECT_TRUE(messages.messages[1].text.contains("Increase the epoch count")) << messages.messages[1].text.toStdString();
  EXPECT_TRUE(tab->start_button()->isEnabled());
  EXPECT_FALSE(tab->status_bar()->isVisibleTo(tab.get()));
}

TEST_F(TrainingRunTest, SaveModelNowOffersTheManualCheckpoint) {
  auto tab = make_tab(services());
  messages.answer = false;  // keep it out of the trained models
  tab->start_training();
  tab->save_model_now();
  EXPECT_FALSE(tab->stop_button()->isEnabled());
  EXPECT_FALSE(tab->save_now_button()->isEnabled());
  ASSERT_TRUE(wait_until([&] { return !tab->has_running_thread(); }, 120'000)) << "run did not end";
  test::drain_events();

  const QStringList lines = log_lines(*tab);
  EXPECT_TRUE(lines.contains(
      "Save requested. The trainer will write a loadable checkpoint at the next safe point and stop."));
  EXPECT_TRUE(lines.contains("Current model saved. Training stopped.")) << lines.join('\n').toStdString();
  ASSERT_EQ(messages.messages.size(), 1u);
  EXPECT_EQ(messages.messages[0].title, "Save Trained Model");
  EXPECT_EQ(messages.messages[0].text,
            "A loadable checkpoint is ready. Save it as a trained model in the current project?");
  const QStringList kept = lines.filter(QRegularExpression(
      "^Trained model was not saved. Temporary bundle: checkpoints/current_run/manual_\\d{8}T\\d{6}Z_epoch_000_step_00000\\.pt$"));
  EXPECT_EQ(kept.size(), 1) << lines.join('\n').toStdString();
  EXPECT_FALSE(fs::exists(project.trained_models_dir()) && !fs::is_empty(project.trained_models_dir()));

  // The manual checkpoint is listed (and selected); saving it from the table asks for a name,
  // refuses an empty one, and keeps where it came from.
  ASSERT_EQ(tab->checkpoints_table()->rowCount(), 1);
  EXPECT_EQ(tab->checkpoints_table()->item(0, 0)->text(), "Manual");
  ASSERT_TRUE(tab->selected_resume_checkpoint().has_value());
  QSignalSpy saved(tab.get(), &ui::WorkspaceTab::checkpoints_changed);
  messages.answer = true;
  DialogScript dialogs;
  const auto answer_name = [](const QString& name) {
    return [name](QDialog* dialog) {
      auto* input = qobject_cast<QInputDialog*>(dialog);
      ASSERT_NE(input, nullptr);
      EXPECT_TRUE(input->textValue().startsWith("Checkpoint ")) << input->textValue().toStdString();
      input->setTextValue(name);
      input->accept();
    };
  };
  dialogs.then("Name Trained Model", answer_name("   ")).then("Name Trained Model", answer_name("From Manual"));
  tab->save_selected_checkpoint();
  ASSERT_EQ(messages.messages.size(), 3u);
  EXPECT_EQ(messages.messages[2].title, "Save Trained Model Failed");
  EXPECT_EQ(messages.messages[2].text, "Trained model name is required.");
  tab->save_selected_checkpoint();
  EXPECT_EQ(saved.count(), 1);
  const Json info = read_json_file(project.trained_models_dir() / "from_manual" / "trained_model.json");
  EXPECT_EQ(info["checkpoint_kind"], "manual");
  EXPECT_EQ(info["source_checkpoint"].get<std::string>().rfind("checkpoints/current_run/manual_", 0), 0u);
}

TEST_F(TrainingRunTest, StopEndsTheRunAndResetsTheButtons) {
  auto tab = make_tab(services());
  tab->start_training();
  ASSERT_TRUE(tab->has_running_thread());
  tab->stop_training();
  EXPECT_FALSE(tab->stop_button()->isEnabled());
  EXPECT_FALSE(tab->save_now_button()->isEnabled());
  EXPECT_TRUE(log_lines(*tab).contains("Stop requested. Training will stop after the current batch or precompute step."));

  ASSERT_TRUE(wait_until([&] { return !tab->has_running_thread(); }, 120'000)) << "run did not end";
  test::drain_events();
  EXPECT_TRUE(log_lines(*tab).contains("Training stopped by user.")) << log_lines(*tab).join('\n').toStdString();
  EXPECT_TRUE(messages.messages.empty());  // nothing offered for saving
  EXPECT_TRUE(tab->start_button()->isEnabled());
  EXPECT_FALSE(tab->stop_button()->isEnabled());
  EXPECT_FALSE(tab->status_bar()->isVisibleTo(tab.get()));
  EXPECT_FALSE(fs::exists(project.checkpoints_dir() / "current_run" / "final_model.pt"));
}

TEST_F(TrainingRunTest, ScreenClosedMidRunLetsTheThreadEndByItself) {
  auto tab = make_tab(services());
  tab->start_training();
  ASSERT_TRUE(tab->has_running_thread());
  QPointer<QThread> thread = tab->training_thread;
  tab.reset();  // must not wait for the run
  ASSERT_TRUE(wait_until([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return thread.isNull();
  }, 120'000)) << "thread was not cleaned up";
}

}  // namespace
}  // namespace ldv::training
