// ldv-record's command line against the scripted world: arguments, project checks, naming of
// the capture directory, and the stop conditions it adds to record_dataset.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"
#include "recorder/keybinds_io.h"
#include "recorder/recording/record_tool.h"
#include "tests/recorder/recording_test_support.h"

namespace ldv::recorder {
namespace {

namespace fs = std::filesystem;
using testing::FakeRecordingWorld;
using testing::TempDir;

struct ToolRun {
  int status = 0;
  std::string out;
  std::string err;
};

class RecordToolCommandLine : public ::testing::Test {
 protected:
  void SetUp() override { save_keybinds_json(project() / "keybinds.json", testing::game_keybinds()); }
  fs::path project() const { return tmp.path() / "project"; }

  ToolRun run(std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = record_tool_main(args, out, err, world.stop, world.services());
    return {status, out.str(), err.str()};
  }

  TempDir tmp;
  FakeRecordingWorld world;
};

TEST_F(RecordToolCommandLine, RecordsUntilTheFrameCountIntoANamedCapture) {
  fs::create_directories(project() / "datasets" / "my_run");  // taken: the capture becomes my_run_2
  const ToolRun result = run({project().string(), "--window", "test game", "--name", " My Run ", "--frames", "5",
                              "--start-delay", "0", "--fps", "20", "--toggle-key", "none", "--memory-interval", "0"});
  ASSERT_EQ(result.status, 0) << result.err;
  const fs::path dataset = project() / "datasets" / "my_run_2";
  EXPECT_NE(result.out.find("[record] dataset directory: " + path_text(dataset) + "\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("[record] stopping (frame count reached); finishing the dataset...\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("Capturing starts now.\n"), std::string::npos);
  EXPECT_NE(result.out.find("[record] done: 5 frames kept of 5 grabs in "), std::string::npos) << result.out;
  EXPECT_EQ(testing::read_metadata(dataset).size(), 5u);
  ASSERT_EQ(world.grab_starts.size(), 5u);
  EXPECT_NEAR(world.grab_starts[1] - world.grab_starts[0], 0.05, 1e-9) << "--fps sets the grab rate";
}

TEST_F(RecordToolCommandLine, StopsAtTheDurationAndNamesTheCaptureAfterTheWindow) {
  const ToolRun result =
      run({project().string(), "--window-id", "0x00a00001", "--duration", "1.0", "--start-delay", "0"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("[record] stopping (duration reached)"), std::string::npos) << result.out;
  // One progress line per second of capture (idle frames are thinned out by the selector).
  EXPECT_TRUE(std::regex_search(result.out, std::regex("\n\\[record\\] \\d+ frames, 1\\.0s elapsed\n"))) << result.out;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(project() / "datasets")) names.push_back(entry.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("window_test_game_\\d{8}_\\d{6}"))) << names[0];
  EXPECT_EQ(world.grab_starts.size(), 11u);  // grabs at 0.0 .. 1.0 s
}

TEST_F(RecordToolCommandLine, ListsWindows) {
  const ToolRun result = run({project().string(), "--list-windows"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "[ 1] " + testing::game_window().describe() + "\n");
}

struct BadRun {
  std::string name;
  std::vector<std::string> args;  // after the project directory
  std::function<void(const fs::path& project)> setup;
  int status;
  std::string err;  // expected beginning of standard error (after the usage line for status 2)
  friend void PrintTo(const BadRun& c, std::ostream* out) { *out << c.name; }
};

class RecordToolFailures : public RecordToolCommandLine, public ::testing::WithParamInterface<BadRun> {};

TEST_P(RecordToolFailures, ExplainWhatIsWrong) {
  const BadRun& c = GetParam();
  if (c.setup) c.setup(project());
  std::vector<std::string> args = {project().string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ToolRun result = run(args);
  EXPECT_EQ(result.status, c.status);
  std::string err = result.err;
  if (c.status == 2) {
    ASSERT_EQ(err.rfind("usage: ldv-record", 0), 0u) << err;
    err = err.substr(err.find("ldv-record: error: "));
  }
  std::string expected = c.err;
  const std::string project_marker = "{project}";
  if (const auto at = expected.find(project_marker); at != std::string::npos) {
    expected.replace(at, project_marker.size(), path_text(resolve_path(project())));
  }
  EXPECT_EQ(err.substr(0, expected.size()), expected) << err;
  EXPECT_TRUE(world.grab_starts.empty());
  EXPECT_FALSE(fs::exists(project() / "datasets"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordToolFailures,
    ::testing::Values(
        BadRun{"NoWindow", {}, {}, 2, "ldv-record: error: one of the arguments --window --window-id is required\n"},
        BadRun{"BadRate", {"--window", "x", "--fps", "fast"}, {}, 2, "ldv-record: error: argument --fps: expected a rate >= 0\n"},
        BadRun{"BadFrameCount", {"--window", "x", "--frames", "0"}, {}, 2,
               "ldv-record: error: argument --frames: expected a whole number >= 1\n"},
        BadRun{"MissingKeybinds", {"--window", "Test"},
               [](const fs::path& project) { fs::remove(project / "keybinds.json"); }, 1,
               "error: keybinds not found at {project}/keybinds.json; pass --keybinds path/to/keybinds.json\n"},
        BadRun{"EmptyKeybinds", {"--window", "Test"},
               [](const fs::path& project) { write_file_bytes(project / "keybinds.json", "[]\n"); }, 1,
               "error: Configure at least one keybind section with at least one action before recording a dataset.\n"
               "  caused by: "},
        BadRun{"NoMatchingWindow", {"--window", "Other Game"}, {}, 1, "error: No windows matched query: 'Other Game'\n"}),
    [](const ::testing::TestParamInfo<BadRun>& info) { return info.param.name; });

}  // namespace
}  // namespace ldv::recorder
