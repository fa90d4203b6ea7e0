// What ldv-play plays with: a saved model's stored overrides applied as the inference screen
// applies them, the command line on top, and --threshold values that name nothing refused.
#include "runtime/tools/play_settings.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/io/archive.h"
#include "recorder/keybinds_io.h"
#include "tests/models/v1/inference/inference_test_support.h"

namespace ldv::play {
namespace {

namespace fs = std::filesystem;
using models::v1::BinaryThresholds;

class PlaySettingsTest : public ::testing::Test {
 protected:
  PlaySettingsTest() {
    // A saved model as the app stores it: trained_models/{slug}/model.pt and its metadata.
    Json config = parse_json(R"({"inference": {"binary_thresholds": {"Move": [0.3, 0.7], "Jump": [0.0]}}})");
    config["keybinds"] = test::sample_keybinds_json();
    models::io::ArchiveDict payload;
    payload.set(std::string("model_version"), std::string("v1"));
    payload.set(std::string("config"), models::io::from_json(config));
    payload.set(std::string("model_state"), models::io::ArchiveDict{});
    fs::create_directories(model().parent_path());
    models::io::save_archive(model(), payload);
  }

  fs::path model() const { return dir_.path() / "trained_models" / "run" / "model.pt"; }
  fs::path metadata() const { return model().parent_path() / "trained_model.json"; }

  void write_overrides() const {
    test::write_text_file(metadata(), R"({"name": "Run", "model_version": "v1",
      "binary_threshold_overrides": {"Move": [0.9, 0.1]},
      "binding_overrides": {"Jump": {"Jump": {"type": "mouse", "button": "right"}}}})");
  }

  PlaySources sources(const std::vector<std::string>& threshold_args = {}) const {
    PlaySources out;
    out.model = model();
    for (const std::string& arg : threshold_args) add_threshold_argument(out.thresholds, arg);
    return out;
  }

  static const recorder::KeyBinding& jump_key(const PlaySettings& settings) {
    return settings.keybinds.at(1).keys.at(0);
  }

  test::InferenceTempDir dir_;
};

TEST_F(PlaySettingsTest, StoredOverridesApplyAndTheCommandLineWins) {
  write_overrides();
  struct Case {
    const char* label;
    std::vector<std::string> thresholds;
    BinaryThresholds expected;
  };
  const Case cases[] = {
      {"stored overrides only", {}, {{"Move", {0.9, 0.1}}, {"Jump", {0.0}}}},
      {"--threshold replaces its section", {"Move=0.2,0.35"}, {{"Move", {0.2, 0.35}}, {"Jump", {0.0}}}},
      {"values are clamped, the last one given wins", {"Jump=0.4", "Jump=1.7"}, {{"Move", {0.9, 0.1}}, {"Jump", {1.0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const PlaySettings settings = build_play_settings(sources(c.thresholds));
    EXPECT_EQ(settings.thresholds, c.expected);
    EXPECT_EQ(settings.training_keybinds, test::sample_keybinds());
    EXPECT_EQ(jump_key(settings).type, recorder::KeyType::mouse) << "the stored binding override is played";
    EXPECT_EQ(settings.overrides_file, metadata());
  }
}

TEST_F(PlaySettingsTest, WithoutUsableMetadataTheCheckpointIsPlayedAsTrained) {
  struct Case {
    const char* label;
    std::optional<std::string> metadata;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"no trained_model.json", std::nullopt, 0},
      {"no override members", R"({"name": "Run"})", 0},
      {"nested 200000 levels deep",
       R"({"binding_overrides": {"Jump": )" + std::string(200000, '[') + std::string(200000, ']') + "}}", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(metadata());
    if (c.metadata) test::write_text_file(metadata(), *c.metadata);
    std::vector<std::string> warnings;
    const PlaySettings settings =
        build_play_settings(sources(), [&](const std::string& line) { warnings.push_back(line); });
    EXPECT_EQ(settings.thresholds, (BinaryThresholds{{"Move", {0.3, 0.7}}, {"Jump", {0.0}}}));
    EXPECT_EQ(settings.keybinds, test::sample_keybinds());
    EXPECT_EQ(settings.overrides_file, std::nullopt);
    EXPECT_EQ(warnings.size(), c.warnings);
  }
}

TEST_F(PlaySettingsTest, AKeybindsFileWinsOverStoredBindings) {
  write_overrides();
  const fs::path keybinds = dir_.path() / "keys.json";
  test::write_text_file(keybinds, to_pretty_json(test::sample_keybinds_json()));
  PlaySources given = sources();
  given.keybinds = keybinds;
  const PlaySettings settings = build_play_settings(given);
  EXPECT_EQ(jump_key(settings).type, recorder::KeyType::keyboard);
  EXPECT_EQ(settings.thresholds.at("Move"), (std::vector<double>{0.9, 0.1})) << "stored thresholds still apply";
}

TEST_F(PlaySettingsTest, ThresholdsThatNameNothingAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"Nope=0.5", "--threshold: no section 'Nope' in the model's keybinds (sections: Move, Jump)"},
      {"Move=0.5,0.5,0.5", "--threshold: section 'Move' has 2 keys, got 3 thresholds"},
      {"Move=0.5", "--threshold: section 'Move' has 2 keys, got 1 threshold"},
      {"Look=0.5", "--threshold: section 'Look' has no thresholds: it holds mouse or stick motion"},
  };
  for (const auto& [arg, message] : cases) {
    SCOPED_TRACE(arg);
    try {
      build_play_settings(sources({arg}));
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

TEST(PlayThresholdArgumentTest, MalformedValuesAreUsageErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"Move", "--threshold expects SECTION=P1,P2,..."},
      {"=0.5", "--threshold expects SECTION=P1,P2,..."},
      {"Move=0.5,", "--threshold expects a number, got ''."},
      {"Move=0.5,x", "--threshold expects a number, got 'x'."},
  };
  for (const auto& [arg, message] : cases) {
    SCOPED_TRACE(arg);
    Json thresholds = Json::object();
    try {
      add_threshold_argument(thresholds, arg);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

TEST(PlayBackbonePrecisionArgumentTest, NamesTheThreeSettingsAndRefusesOthers) {
  using models::v1::BackbonePrecisionSetting;
  EXPECT_EQ(backbone_precision_argument("fp32"), BackbonePrecisionSetting::Fp32);
  EXPECT_EQ(backbone_precision_argument("bf16"), BackbonePrecisionSetting::Bf16);
  EXPECT_EQ(backbone_precision_argument("auto"), BackbonePrecisionSetting::Auto);
  for (const char* arg : {"fp16", "", "bfloat16"}) {
    try {
      backbone_precision_argument(arg);
      ADD_FAILURE() << "accepted '" << arg << "'";
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("--backbone-precision expects fp32, bf16 or auto, got '") + arg + "'.");
    }
  }
}

// ldv-play (beside this test's build) on the fixture's model with `arguments`: exit status and
// everything it printed.
struct ToolRun {
  int status = -1;
  std::string output;
};

ToolRun run_ldv_play(const fs::path& model, const std::string& arguments) {
  const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "ldv-play";
  EXPECT_TRUE(fs::exists(tool)) << tool;
  const std::string command = "'" + tool.string() + "' --model '" + model.string() + "' " + arguments + " 2>&1";
  ToolRun run;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "popen failed";
    return run;
  }
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status)) << run.output;
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// The tool itself: the refusal comes before any window is looked for, with the usage exit status.
TEST_F(PlaySettingsTest, LdvPlayExitsWithUsageStatusOnAThresholdItCannotUse) {
  const ToolRun run = run_ldv_play(model(), "--window-id 0x1 --countdown 0 --threshold Nope=0.5");
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("ldv-play: error: --threshold: no section 'Nope' in the model's keybinds (sections: Move, Jump)\n"),
            std::string::npos)
      << run.output;
}

// A pace other than the two it knows is a usage mistake, told before anything is loaded.
TEST_F(PlaySettingsTest, LdvPlayRefusesAnUnknownPace) {
  const ToolRun run = run_ldv_play(model(), "--window-id 0x1 --countdown 0 --pace realtime");
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_EQ(run.output, "ldv-play: error: --pace expects fast or training, got 'realtime'.\n");
}

}  // namespace
}  // namespace ldv::play
