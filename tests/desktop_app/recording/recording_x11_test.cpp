// The recording screen's system parts on the private X display: the toggle key listener on the
// real hook layer while XTest holds the key (the server repeats it), and the real worker
// recording the test game while XTest holds a bound key.
#include <QTest>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"
#include "desktop_app/recording/toggle_listener.h"
#include "desktop_app/recording/worker.h"
#include "game_input/hook/hook_layer.h"
#include "tests/recorder/keybinds_test_support.h"
#include "tests/support/test_game_process.h"
#include "tests/support/x_display.h"
#include "tests/support/x_input.h"

namespace ldv::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace recorder::testing;

class RecordingOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    display = &test::XDisplay::shared();
    if (!display->ok()) GTEST_SKIP() << "no test X display: " << display->error();
    // The hook layer, the window list and the screen grabber read DISPLAY when first used; Qt
    // already runs on the offscreen platform and is not affected.
    setenv("DISPLAY", display->name().c_str(), 1);
    input = std::make_unique<test::XInput>(display->name());
    ASSERT_TRUE(input->ok());
  }
  void TearDown() override {
    if (input) {
      for (const char* key : {"x", "d"}) input->key(key, false);
    }
  }

  test::XDisplay* display = nullptr;
  std::unique_ptr<test::XInput> input;
};

TEST_F(RecordingOnX11, HoldingTheToggleKeyFiresOnce) {
  const input::KeyCode toggle = input::get_keycode(input::KeyboardKey(std::string("x")));
  std::atomic<int> fired{0};
  ToggleKeyListener listener([&] { ++fired; }, toggle);
  listener.start();

  // A second listener counts what the server delivers, repeats included.
  std::atomic<int> raw_presses{0};
  std::atomic<int> raw_releases{0};
  input::KeyboardHandlers counting;
  counting.on_press = [&](const input::HookKey& key) {
    if (key.vk == toggle.vk()) ++raw_presses;
    return true;
  };
  counting.on_release = [&](const input::HookKey& key) {
    if (key.vk == toggle.vk()) ++raw_releases;
    return true;
  };
  auto raw = input::require_hook_layer(input::HookUse::monitoring)->keyboard_listener(counting, false);
  raw->start();

  input->key("x", true);
  std::this_thread::sleep_for(1s);
  input->key("x", false);
  ASSERT_TRUE(test::wait_until([&] { return raw_releases.load() >= 1; }, 5s));
  ASSERT_TRUE(test::wait_until([&] { return fired.load() >= 1; }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired, 1) << raw_presses << " presses arrived while the key was held";
  RecordProperty("raw_presses_while_held", raw_presses.load());

  // Released, then pressed again: the second toggle.
  const int releases = raw_releases;
  input->key("x", true);
  input->key("x", false);
  ASSERT_TRUE(test::wait_until([&] { return raw_releases.load() > releases; }, 5s));
  ASSERT_TRUE(test::wait_until([&] { return fired.load() >= 2; }, 5s));
  EXPECT_EQ(fired, 2);

  raw->stop();
  raw->join();
  listener.stop();
}

TEST_F(RecordingOnX11, WorkerRecordsTheTestGameUntilStopped) {
  TempDir tmp;
  test::TestGameProcess game(*display, tmp.path() / "game.log");
  ASSERT_TRUE(game.ready()) << "the test game did not come up";
  input->focus(std::stoul(game.window_id(), nullptr, 16));

  RecordJob job;
  job.window_id = QString::fromStdString(game.window_id());
  job.window_label = "Window | Ludovane Test Game";
  job.save_path = tmp.path() / "project" / "datasets" / "e2e";
  job.project_root = tmp.path() / "project";
  job.toggle_key = input::get_keycode(input::KeyboardKey(std::string("x")));
  job.keybinds = {section("Move", {keyboard_key("Right", 0x64, "d", "linux"), keyboard_key("Left", 0x61, "a", "linux")})};
  job.start_delay = 0.0;

  auto* worker = new RecordWorker(job);
  QThread thread;
  worker->moveToThread(&thread);
  QObject::connect(&thread, &QThread::started, worker, &RecordWorker::run);
  QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);

  std::mutex mutex;
  std::vector<std::string> statuses;
  std::atomic<qint64> frames{0};
  std::atomic<bool> done{false};
  QString finished_path;
  qint64 finished_frames = -1;
  QString error;
  QObject::connect(worker, &RecordWorker::status, worker, [&](const QString& text) {
    std::lock_guard lock(mutex);
    statuses.push_back(text.toStdString());
  }, Qt::DirectConnection);
  QObject::connect(worker, &RecordWorker::frame, worker, [&](qint64 kept, double) { frames = kept; },
                   Qt::DirectConnection);
  QObject::connect(worker, &RecordWorker::finished, worker, [&](const QString& path, qint64 kept, double) {
    std::lock_guard lock(mutex);
    finished_path = path;
    finished_frames = kept;
    done = true;
  }, Qt::DirectConnection);
  QObject::connect(worker, &RecordWorker::error, worker, [&](const QString& text) {
    std::lock_guard lock(mutex);
    error = text;
    done = true;
  }, Qt::DirectConnection);
  auto saw = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
  };

  thread.start();
  ASSERT_TRUE(test::wait_until([&] { return saw("Capture backend: screen") || done.load(); }, 15s));
  ASSERT_FALSE(done.load()) << error.toStdString();
  std::this_thread::sleep_for(300ms);
  input->key("d", true);
  std::this_thread::sleep_for(1s);
  input->key("d", false);
  std::this_thread::sleep_for(300ms);
  worker->stop();
  ASSERT_TRUE(test::wait_until([&] { return done.load(); }, 20s));
  thread.quit();
  thread.wait();

  ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  EXPECT_EQ(fs::path(finished_path.toStdString()), job.save_path);
  EXPECT_TRUE(saw("Capturing starts now."));
  ASSERT_GT(finished_frames, 0);

  const Json metadata = read_json_file(job.save_path / "metadata.json");
  ASSERT_TRUE(metadata.is_array());
  EXPECT_EQ(static_cast<qint64>(metadata.size()), finished_frames);
  int held = 0;
  for (const Json& record : metadata) {
    EXPECT_TRUE(fs::is_regular_file(job.save_path / record["image"].get<std::string>())) << record.dump();
    if (record["action"]["Move"] == Json::array({1, 0})) ++held;
  }
  EXPECT_GT(held, 0) << "no frame shows the held key";
  EXPECT_TRUE(fs::is_regular_file(job.save_path / "quality_index.json"));
  EXPECT_FALSE(fs::exists(job.save_path / "metadata_pending.jsonl"));
}

}  // namespace
}  // namespace ldv::recording
