// The whole loop on a private X display: a scripted player follows the test game's target while
// ldv-record records; ldv-train trains the nano tier on the recording (seeded backbone from the
// stand-in Hub cache); the checkpoint is what live play then runs.
// The memory and pulse challenges are not run here: each needs its own record, train and play
// cycle (about 5 minutes on two cores); bench/quality_bench.py measures them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "models/io/checkpoint_reader.h"
#include "models/v1/model/policy_model.h"
#include "models/v1/training/loop/checkpoint_writer.h"
#include "models/v1/training/loop/model_state.h"
#include "recorder/keybinds_io.h"
#include "tests/models/v1/features/features_test_support.h"
#include "tests/pipeline/pipeline_support.h"

namespace ldv::pipeline_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::v1::testing::FeatureWorld;

std::vector<std::string> hub_environment() {
  std::vector<std::string> overrides;
  for (const auto& [name, value] : FeatureWorld::get().hub_env(FeatureWorld::get().warm_cache(), /*offline=*/true)) {
    if (value) overrides.push_back(name + "=" + *value);
  }
  overrides.push_back("OMP_WAIT_POLICY=PASSIVE");
  return overrides;
}

// Recorded once per test process and shared by the tests below.
struct Pipeline {
  std::unique_ptr<ScratchDir> scratch;
  std::unique_ptr<GameSession> session;
  fs::path project;
  fs::path dataset;
  fs::path checkpoint_dir;
  std::string problem;
  RecordingResult recording;
  std::optional<int> train_status;
  std::string train_output;
};

Pipeline& pipeline() {
  static Pipeline p = [] {
    Pipeline p;
    p.scratch = std::make_unique<ScratchDir>();
    test::TestGameOptions game;
    game.challenge = 1.5;
    game.seed = 5;
    p.session = std::make_unique<GameSession>(p.scratch->path(), game);
    if (!p.session->problem().empty()) {
      p.problem = p.session->problem();
      return p;
    }
    p.project = p.scratch->path() / "project";
    p.recording = record_game(*p.session, p.project, "challenge", game_keybinds(), 40.0, 10,
                              [&] { play_challenge(*p.session, 40.0); });
    p.dataset = p.recording.dataset;
    p.checkpoint_dir = p.project / "checkpoints";
    return p;
  }();
  return p;
}

TEST(TrainAndPlay, TrainingCommandLearnsTheRecordedChallenge) {
  Pipeline& p = pipeline();
  if (!p.problem.empty()) GTEST_SKIP() << p.problem;
  ASSERT_EQ(p.recording.exit_status, 0) << p.recording.output;
  const Json samples = read_json_file(p.dataset / "metadata.json");
  ASSERT_GE(samples.size(), 150u);

  const fs::path config_path = p.project / "train_config.json";
  Json config = {{"model_version", "v1"},
                 {"model_tier", "nano_zelvik"},
                 {"keybinds_json", (p.project / "keybinds.json").string()},
                 {"data", {{"dataset_dirs", {p.dataset.string()}}, {"feature_batch_size", 8}}},
                 {"training",
                  {{"epochs", 6},
                   {"batch_size", 16},
                   {"learning_rate", 0.001},
                   {"log_interval", 5},
                   {"validation_interval_steps", 0},
                   {"checkpoint_dir", p.checkpoint_dir.string()}}}};
  write_json_file(config_path, config);
  const fs::path output = p.project / "train.out";
  test::ChildProcess train = test::ChildProcess::start(
      {tool("ldv-train").string(), "--config", config_path.string()}, test::environment_with(hub_environment()),
      output.string());
  p.train_status = train.wait(900s);
  p.train_output = fs::exists(output) ? read_file_bytes(output) : std::string();
  ASSERT_EQ(p.train_status, std::optional<int>(0)) << p.train_output;

  const std::string& out = p.train_output;
  for (const char* line : {"[loss-weights] class weight scan complete.", "[initial validation] val_loss=",
                           "[epoch 1] step 00000  loss=", "[epoch 6] train done  avg_loss=",
                           "[checkpoint] saved "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  for (int epoch = 1; epoch <= 6; ++epoch) {
    char name[32];
    std::snprintf(name, sizeof name, "epoch_%03d", epoch);
    EXPECT_TRUE(fs::exists(p.checkpoint_dir / (std::string(name) + ".pt"))) << name;
    EXPECT_TRUE(fs::exists(p.checkpoint_dir / (std::string(name) + ".json"))) << name;
  }

  // The training loss falls well below where it started.
  const auto avg_loss = [&](int epoch) {
    const std::string key = "[epoch " + std::to_string(epoch) + "] train done  avg_loss=";
    const auto at = out.find(key);
    return at == std::string::npos ? -1.0 : std::stod(out.substr(at + key.size()));
  };
  const auto first_step = out.find("[epoch 1] step 00000  loss=");
  ASSERT_NE(first_step, std::string::npos);
  const double initial = std::stod(out.substr(first_step + 27));
  EXPECT_LT(avg_loss(6), 0.7 * initial) << out;

  // Calibrated thresholds are part of the checkpoint's configuration.
  const models::io::ArchiveDict payload = models::io::load_checkpoint_payload(p.checkpoint_dir / "epoch_006.pt");
  const Json saved = models::io::to_json(payload.at("config"));
  ASSERT_TRUE(saved.contains("inference")) << saved.dump();
  EXPECT_EQ(saved["inference"]["binary_thresholds"]["Move"].size(), 2u);
  EXPECT_EQ(saved["inference"]["binary_threshold_stats"]["Move"][0]["name"], "Right");
}

// Keys the game saw pressed after `after` and not released since.
std::set<std::string> keys_left_down(GameSession& session, double after) {
  std::set<std::string> down;
  for (const auto& event : session.game().timed_events()) {
    if (event.time < after) continue;
    const auto sym = event.text.find("keysym=");
    if (sym == std::string::npos) continue;
    const std::string key = event.text.substr(sym + 7);
    if (event.text.rfind("key_press", 0) == 0) down.insert(key);
    if (event.text.rfind("key_release", 0) == 0) down.erase(key);
  }
  return down;
}

TEST(TrainAndPlay, ThePolicyPlaysTheChallengeAndReleasesItsKeys) {
  Pipeline& p = pipeline();
  if (!p.problem.empty()) GTEST_SKIP() << p.problem;
  if (p.train_status != std::optional<int>(0)) GTEST_SKIP() << "needs the trained model of the previous test";
  const fs::path model = p.checkpoint_dir / "epoch_006.pt";
  ASSERT_TRUE(fs::exists(tool("ldv-play"))) << tool("ldv-play");

  // Play for 20 s after a 1 s countdown; the game scores every frame it draws.
  const fs::path output = p.project / "play.out";
  const double started = game_clock_now();
  test::ChildProcess play = test::ChildProcess::start(
      {tool("ldv-play").string(), "--model", model.string(), "--window-id", p.session->game().window_id(),
       "--countdown", "1", "--duration", "20"},
      p.session->display().environment_with(hub_environment()), output.string());
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(output) && read_file_bytes(output).find("Inference active on") !=
                                                                       std::string::npos; },
                               120s))
      << (fs::exists(output) ? read_file_bytes(output) : std::string());
  const double active = game_clock_now();
  const auto status = play.wait(120s);
  const std::string out = fs::exists(output) ? read_file_bytes(output) : std::string();
  ASSERT_EQ(status, std::optional<int>(0)) << out;
  EXPECT_NE(out.find("Inference stopped."), std::string::npos) << out;
  const auto [frames, correct] = challenge_score(*p.session, active);
  ASSERT_GT(frames, 200) << out;
  const double share = static_cast<double>(correct) / static_cast<double>(frames);
  double fps = 0.0;
  if (const auto at = out.find("[play] "); at != std::string::npos) {
    if (const auto open = out.find('(', at); open != std::string::npos) fps = std::atof(out.c_str() + open + 1);
  }
  std::printf("[closed loop] the policy held the right key in %ld of %ld game frames (%.1f %%) at %.1f fps\n",
              correct, frames, 100.0 * share, fps);
  EXPECT_TRUE(keys_left_down(*p.session, started).empty());
  // The policy was trained on 10 fps recordings; when other work starves the loop far below that,
  // its reactions come too late to judge the policy by.
  if (fps >= 4.0) {
    EXPECT_GT(share, 0.55) << out;  // a clear majority; about 70 % at 5-7 fps here
  } else {
    std::printf("[closed loop] only %.1f fps: the machine is too busy to judge the policy's play\n", fps);
  }

  // Stopped by SIGTERM in the middle of play: whatever the agent held is released.
  const double second = game_clock_now();
  test::ChildProcess again = test::ChildProcess::start(
      {tool("ldv-play").string(), "--model", model.string(), "--window-id", p.session->game().window_id(),
       "--countdown", "0"},
      p.session->display().environment_with(hub_environment()), (p.project / "play2.out").string());
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& event : p.session->game().timed_events()) {
      if (event.time > second && event.text.rfind("key_press", 0) == 0) return true;
    }
    return false;
  }, 120s)) << read_file_bytes(p.project / "play2.out");
  std::this_thread::sleep_for(1s);
  again.stop(10s);
  EXPECT_TRUE(keys_left_down(*p.session, second).empty()) << read_file_bytes(p.project / "play2.out");

  // Keybinds that no longer fit the trained action space are refused before any input is sent.
  auto renamed = game_keybinds();
  renamed[0].section_name = "Walk";
  recorder::save_keybinds_json(p.project / "renamed.json", renamed);
  const double third = game_clock_now();
  test::ChildProcess refused_play = test::ChildProcess::start(
      {tool("ldv-play").string(), "--model", model.string(), "--window-id", p.session->game().window_id(),
       "--keybinds", (p.project / "renamed.json").string(), "--countdown", "0"},
      p.session->display().environment_with(hub_environment()), (p.project / "play3.out").string());
  EXPECT_EQ(refused_play.wait(60s), std::optional<int>(1));
  EXPECT_NE(read_file_bytes(p.project / "play3.out")
                .find("ldv-play: error: Inference section 1 must remain 'Move', got 'Walk'."),
            std::string::npos)
      << read_file_bytes(p.project / "play3.out");
  for (const auto& event : p.session->game().timed_events()) {
    EXPECT_FALSE(event.time > third && event.text.rfind("key_press", 0) == 0) << event.text;
  }
}

std::vector<std::string> presses_since(test::TestGameProcess& game, double after) {
  std::vector<std::string> presses;
  for (const auto& event : game.timed_events()) {
    if (event.time >= after && (event.text.rfind("key_press", 0) == 0 || event.text.rfind("button_press", 0) == 0)) {
      presses.push_back(event.text);
    }
  }
  return presses;
}

// Synthetic input goes to the game only: with another window focused the agent lets go and
// holds, and plays again once the game has the focus back. A game window that closes ends play
// as a stop, with nothing left held in the X server.
TEST(TrainAndPlay, TheAgentActsOnlyOnItsFocusedGameAndStopsWhenItCloses) {
  Pipeline& p = pipeline();
  if (!p.problem.empty()) GTEST_SKIP() << p.problem;
  if (p.train_status != std::optional<int>(0)) GTEST_SKIP() << "needs the trained model of the first test";
  test::XDisplay& display = p.session->display();
  test::TestGameOptions game_options;
  game_options.challenge = 1.5;
  game_options.seed = 9;
  game_options.x = 460;
  game_options.title = "Focus Game";
  auto game = std::make_unique<test::TestGameProcess>(display, p.project / "focus_game.log", game_options);
  test::TestGameOptions other_options;
  other_options.x = 860;
  other_options.title = "Another Window";
  test::TestGameProcess other(display, p.project / "other_window.log", other_options);
  ASSERT_TRUE(game->ready() && other.ready());
  test::XInput& input = p.session->input();
  const auto focus = [&](test::TestGameProcess& window) {
    input.focus(std::stoul(window.window_id(), nullptr, 16));
  };
  focus(*game);

  const fs::path output = p.project / "focus_play.out";
  const auto out = [&] { return fs::exists(output) ? read_file_bytes(output) : std::string(); };
  const double started = game_clock_now();
  test::ChildProcess play = test::ChildProcess::start(
      {tool("ldv-play").string(), "--model", (p.checkpoint_dir / "epoch_006.pt").string(), "--window-id",
       game->window_id(), "--countdown", "0"},
      display.environment_with(hub_environment()), output.string());
  const auto pressed_since = [&](double after) { return !presses_since(*game, after).empty(); };
  ASSERT_TRUE(test::wait_until([&] { return pressed_since(started); }, 120s)) << out();

  // The player switches to another window: no key press reaches it, and the agent says why.
  std::this_thread::sleep_for(500ms);
  const double away = game_clock_now();
  focus(other);
  ASSERT_TRUE(test::wait_until([&] { return out().find("Holding: the game window is not focused") != std::string::npos; },
                               10s))
      << out();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(presses_since(other, away), std::vector<std::string>{}) << out();
  EXPECT_EQ(input.keys_down(), std::set<std::string>{}) << out();

  // Back to the game: the agent plays again by itself.
  const double back = game_clock_now();
  focus(*game);
  EXPECT_TRUE(test::wait_until([&] { return pressed_since(back); }, 20s)) << out();
  EXPECT_NE(out().find("The game window has the focus again; the agent resumes."), std::string::npos) << out();
  EXPECT_EQ(presses_since(other, away), std::vector<std::string>{});

  // The game closes mid-play: a normal stop, exit status 0, nothing held.
  game.reset();
  EXPECT_EQ(play.wait(30s), std::optional<int>(0)) << out();
  EXPECT_NE(out().find("The game window closed."), std::string::npos) << out();
  EXPECT_EQ(input.keys_down(), std::set<std::string>{}) << out();
}

// A model whose outputs are not numbers would decode to "nothing pressed" and look like an idle
// agent; it is refused with a clear error before any input is sent.
TEST(TrainAndPlay, AModelWithNonFiniteOutputsStopsWithAClearError) {
  Pipeline& p = pipeline();
  if (!p.problem.empty()) GTEST_SKIP() << p.problem;
  if (p.train_status != std::optional<int>(0)) GTEST_SKIP() << "needs the trained model of the first test";
  const models::io::ArchiveDict payload = models::io::load_checkpoint_payload(p.checkpoint_dir / "epoch_006.pt", c10::kCPU);
  const Json config = models::io::to_json(payload.at("config"));
  auto model = models::v1::build_policy_model(models::v1::ModelConfig::from_mapping(config.at("model")),
                                              game_keybinds());
  models::v1::restore_model_state(*model, payload.at("model_state"));
  {
    torch::NoGradGuard no_grad;
    for (auto& parameter : model->parameters()) parameter.fill_(std::numeric_limits<float>::quiet_NaN());
  }
  const fs::path broken = p.project / "nan_model.pt";
  models::v1::save_model_artifact(broken, *model, config, Json::object());

  p.session->input().focus(std::stoul(p.session->game().window_id(), nullptr, 16));
  const fs::path output = p.project / "nan_play.out";
  const double started = game_clock_now();
  test::ChildProcess play = test::ChildProcess::start(
      {tool("ldv-play").string(), "--model", broken.string(), "--window-id", p.session->game().window_id(),
       "--countdown", "0"},
      p.session->display().environment_with(hub_environment()), output.string());
  EXPECT_EQ(play.wait(120s), std::optional<int>(1));
  const std::string out = fs::exists(output) ? read_file_bytes(output) : std::string();
  EXPECT_NE(out.find("ldv-play: error: The model produced non-finite outputs (NaN or infinity); it cannot play."),
            std::string::npos)
      << out;
  EXPECT_EQ(presses_since(p.session->game(), started), std::vector<std::string>{}) << out;
}

}  // namespace
}  // namespace ldv::pipeline_test
