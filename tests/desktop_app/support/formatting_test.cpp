// Formatting helpers: frame totals, slugs, timestamps and paths shown relative to a root.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "desktop_app/utils/formatting.h"
#include "project_system/projects.h"

namespace ldv::formatting {
namespace {

namespace fs = std::filesystem;

TEST(FormatCaptureFrameTotal, CountsWordsAndThousands) {
  struct Case {
    long long datasets;
    long long frames;
    const char* expected;
  };
  const Case cases[] = {
      {0, 1, "Total recorded: 1 frame"},
      {-2, 5, "Total recorded: 5 frames"},
      {2, 12345, "Total recorded: 12,345 frames in 2 captures"},
      {1, 0, "Total recorded: 0 frames in 1 capture"},
      {1000, 1, "Total recorded: 1 frame in 1,000 captures"},
      {3, 1234567, "Total recorded: 1,234,567 frames in 3 captures"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_capture_frame_total(c.datasets, c.frames), c.expected)
        << c.datasets << ", " << c.frames;
  }
}

TEST(Slugify, FallsBackToCapture) {
  EXPECT_EQ(slugify("Boss Fight #2"), "boss_fight_2");
  EXPECT_EQ(slugify("!!!"), "capture");
  EXPECT_EQ(slugify(""), "capture");
}

TEST(UtcTimestamp, IsSecondsPrecisionIsoWithZ) {
  EXPECT_TRUE(std::regex_match(utc_timestamp(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")))
      << utc_timestamp();
}

class RelativePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = fs::temp_directory_path() /
          ("ldv_relpath_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp);
    fs::create_directories(tmp / "proj" / "datasets" / "run1");
    fs::create_directories(tmp / "proj2" / "datasets");
    fs::create_directories(tmp / "outside");
    project.root = tmp / "proj";
  }
  void TearDown() override { fs::remove_all(tmp); }

  fs::path tmp;
  projects::Project project;
};

TEST_F(RelativePathTest, InsideTheProjectIsRelative) {
  EXPECT_EQ(relative_to_project(project, tmp / "proj" / "datasets" / "run1"),
            (fs::path("datasets") / "run1").string());
  EXPECT_EQ(relative_to_project(project, tmp / "proj" / "datasets" / ".." / "config.json"), "config.json");
  EXPECT_EQ(relative_to_project(project, tmp / "proj"), ".");
}

TEST_F(RelativePathTest, OutsideTheProjectIsUnchanged) {
  const fs::path sibling = tmp / "proj2" / "datasets";  // shares the text prefix "proj"
  EXPECT_EQ(relative_to_project(project, sibling), sibling.string());
  const fs::path dotted = tmp / "proj" / ".." / "outside";
  EXPECT_EQ(relative_to_project(project, dotted), dotted.string());
  EXPECT_EQ(relative_to_project(project, "relative/elsewhere"), "relative/elsewhere");
}

TEST_F(RelativePathTest, SymbolicLinksAreFollowed) {
  fs::create_directory_symlink(tmp / "proj", tmp / "link_to_proj");
  fs::create_directory_symlink(tmp / "outside", tmp / "proj" / "escape");
  const std::string expected = (fs::path("datasets") / "run1").string();
  // Path through a link into the project, and a base given through a link.
  EXPECT_EQ(relative_to_project(project, tmp / "link_to_proj" / "datasets" / "run1"), expected);
  EXPECT_EQ(relative_to_base(tmp / "link_to_proj", tmp / "proj" / "datasets" / "run1"), expected);
  // A link inside the project that leads out of it does not count as inside.
  const fs::path escaped = tmp / "proj" / "escape";
  EXPECT_EQ(relative_to_project(project, escaped), escaped.string());
}

}  // namespace
}  // namespace ldv::formatting
