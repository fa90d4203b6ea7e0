// The capture list over real dataset directories.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/paths.h"
#include "desktop_app/services/capture_list.h"
#include "project_system/projects.h"

namespace ldv::services {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// metadata.json as the recorder writes it: a two-space indented array, one member per line.
std::string metadata_text(const std::vector<double>& timestamps) {
  Json samples = Json::array();
  for (std::size_t i = 0; i < timestamps.size(); ++i) {
    samples.push_back(Json{{"frame_id", i},
                           {"raw_frame_id", i * 2},
                           {"ts", timestamps[i]},
                           {"dt", 0.05},
                           {"action", Json{{"keys", Json::array({0, 1})}, {"mouse", Json{{"dx", 0.0}}}}},
                           {"ui_active", false},
                           {"image", "frames/frame-00000" + std::to_string(i) + ".png"}});
  }
  return to_pretty_json(samples);
}

class CaptureListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = fs::temp_directory_path() /
          ("ldv_captures_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(tmp);
    project.root = tmp / "project";
    datasets = project.datasets_dir();
  }
  void TearDown() override { fs::remove_all(tmp); }

  fs::path add_dataset(const std::string& name, const std::vector<double>& timestamps) {
    const fs::path dir = datasets / name;
    write_text(dir / "metadata.json", metadata_text(timestamps));
    return dir;
  }

  CaptureInfo only_capture() {
    const auto captures = scan_captures(&project);
    EXPECT_EQ(captures.size(), 1u);
    return captures.empty() ? CaptureInfo{} : captures.front();
  }

  fs::path tmp;
  fs::path datasets;
  projects::Project project;
};

TEST_F(CaptureListTest, ListsDatasetsWithMetadataSortedCaseInsensitively) {
  add_dataset("beta", {0.1});
  add_dataset("Alpha", {0.1});
  fs::create_directories(datasets / "gamma" / "frames");  // cancelled recording: no metadata
  write_text(datasets / "zeta.json", "[]\n");

  const auto captures = scan_captures(&project);
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_EQ(captures[0].name, "Alpha");
  EXPECT_EQ(captures[0].path, datasets / "Alpha");
  EXPECT_EQ(captures[1].name, "beta");
}

TEST_F(CaptureListTest, CreatesAMissingDatasetsDirectory) {
  EXPECT_TRUE(scan_captures(&project).empty());
  EXPECT_TRUE(fs::is_directory(datasets));
}

TEST_F(CaptureListTest, CountsFramesAndTakesTheLastTimestampAsDuration) {
  add_dataset("run", {0.05, 3.25, 12.5});
  const CaptureInfo info = only_capture();
  EXPECT_EQ(info.frames, 3);
  EXPECT_DOUBLE_EQ(info.duration, 12.5);
  EXPECT_FALSE(info.has_features);
}

TEST_F(CaptureListTest, KeptSamplesOfTheQualityIndexWinOnlyWhenPositive) {
  struct Case {
    const char* quality_index;  // nullptr: no file
    long long frames;
  };
  const Case cases[] = {
      {R"({"raw_samples": 40, "kept_samples": 7})", 7},
      {R"({"raw_samples": 40, "kept_samples": 0})", 3},
      {R"({"kept_samples": -5})", 3},
      {R"({"kept_samples": "many"})", 3},
      {R"({"kept_samples": 7)", 3},  // truncated file
      {R"([1, 2])", 3},
      {nullptr, 3},
  };
  const fs::path dir = add_dataset("run", {0.1, 0.2, 0.3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality_index ? c.quality_index : "(none)");
    fs::remove(dir / "quality_index.json");
    if (c.quality_index) write_text(dir / "quality_index.json", c.quality_index);
    EXPECT_EQ(only_capture().frames, c.frames);
  }
}

TEST_F(CaptureListTest, CorruptTimestampZeroesFramesAndDuration) {
  std::string text = metadata_text({0.1, 0.2, 12.5});
  const auto pos = text.find("\"ts\": 0.2");
  ASSERT_NE(pos, std::string::npos);
  text.replace(pos, 9, "\"ts\": 0.2x");
  write_text(datasets / "broken" / "metadata.json", text);
  add_dataset("fine", {1.5});

  const auto captures = scan_captures(&project);
  ASSERT_EQ(captures.size(), 2u);  // the broken one is still listed, with zeros
  EXPECT_EQ(captures[0].name, "broken");
  EXPECT_EQ(captures[0].frames, 0);
  EXPECT_EQ(captures[0].duration, 0.0);
  EXPECT_EQ(captures[1].frames, 1);
  EXPECT_DOUBLE_EQ(captures[1].duration, 1.5);
}

TEST(MetadataSummary, ReadsLinesNotJson) {
  const fs::path path = fs::temp_directory_path() / "ldv_metadata_summary.json";
  struct Case {
    const char* text;
    long long frames;
    double duration;
  };
  const Case cases[] = {
      {"[]\n", 0, 0.0},
      {"[\n  {\n    \"frame_id\": 0,\n    \"ts\": 1e-05\n  }\n]\n", 1, 1e-05},
      {"[\r\n  {\r\n    \"frame_id\": 0,\r\n    \"ts\": 2.5,\r\n    \"dt\": 2.5\r\n  }\r\n]\r\n", 1, 2.5},
      {"[\n  {\n    \"frame_id\": 0,\n    \"ts\": null\n  }\n]\n", 0, 0.0},
      // Inline keys are not counted: the recorder's layout is relied upon.
      {"[{\"frame_id\": 0, \"ts\": 4.0}]", 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(path, c.text);
    const MetadataSummary summary = scan_metadata_summary(path);
    EXPECT_EQ(summary.frames, c.frames);
    EXPECT_DOUBLE_EQ(summary.duration, c.duration);
  }
  fs::remove(path);
  EXPECT_EQ(scan_metadata_summary(path).frames, 0);
}

TEST_F(CaptureListTest, FeaturesComeFromFeaturesFileOrShardManifest) {
  const fs::path a = add_dataset("a_plain", {0.1});
  const fs::path b = add_dataset("b_features", {0.1});
  const fs::path c = add_dataset("c_shards", {0.1});
  const fs::path d = add_dataset("d_empty_shards", {0.1});
  write_text(b / "features.pt", "x");
  write_text(c / "shards" / "manifest.json", "{}");
  fs::create_directories(d / "shards" / "shard_000000");

  const auto captures = scan_captures(&project);
  ASSERT_EQ(captures.size(), 4u);
  EXPECT_FALSE(captures[0].has_features);
  EXPECT_TRUE(captures[1].has_features);
  EXPECT_TRUE(captures[2].has_features);
  EXPECT_FALSE(captures[3].has_features);
}

TEST_F(CaptureListTest, ModifiedIsTheMetadataTimeInLocalMinutes) {
  const fs::path dir = add_dataset("run", {0.1});
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 1;
  local.tm_hour = 9;
  local.tm_min = 30;
  local.tm_sec = 45;
  local.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
  fs::last_write_time(dir / "metadata.json", std::chrono::file_clock::from_sys(when));
  EXPECT_EQ(only_capture().modified, "2024-05-01 09:30");
}

TEST_F(CaptureListTest, WithoutAProjectTheCapturesDirectoryIsScanned) {
  paths::set_roots_for_testing(tmp / "install", tmp / "data");
  write_text(tmp / "data" / "captures" / "loose" / "metadata.json", metadata_text({0.5, 1.0}));
  add_dataset("in_project", {0.1});

  const auto captures = scan_captures(nullptr);
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].name, "loose");
  EXPECT_EQ(captures[0].frames, 2);
}

}  // namespace
}  // namespace ldv::services
