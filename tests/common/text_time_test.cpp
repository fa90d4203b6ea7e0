#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "common/text.h"
#include "common/time.h"

namespace {

TEST(Slugify, KeepsUnicodeLettersAndDigits) {
  const std::pair<const char*, const char*> cases[] = {
      {"My Game: Run #2", "my_game_run_2"},
      {"---", "project"},
      {"", "project"},
      {"  Café Über  ", "café_über"},
      {"東京 ゲーム", "東京_ゲーム"},
      {"__a__b__", "a_b"},
      {"ΑΒΓ 12", "αβγ_12"},
      {"x\ty\nz", "x_y_z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ldv::slugify(in), out) << in;
  EXPECT_EQ(ldv::slugify("!!!", "capture"), "capture");
}

TEST(Text, TrimLowerThousands) {
  EXPECT_EQ(ldv::trim(" \t a b \n"), "a b");
  EXPECT_EQ(ldv::to_lower(" V1 ÄB"), " v1 äb");
  const std::pair<long long, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"}, {1234567, "1,234,567"}, {-1234, "-1,234"}};
  for (const auto& [n, s] : cases) EXPECT_EQ(ldv::with_thousands(n), s);
}

TEST(Time, IsoFormsAndFractionRule) {
  using namespace std::chrono;
  const sys_time<microseconds> t = sys_days{year{2024} / 5 / 1} + hours{9} + minutes{30} + seconds{12} +
                                   microseconds{345678};
  EXPECT_EQ(ldv::format_utc_iso(t), "2024-05-01T09:30:12.345678+00:00");
  EXPECT_EQ(ldv::format_utc_iso(t - microseconds{345678}), "2024-05-01T09:30:12+00:00");
  EXPECT_EQ(ldv::format_utc_iso(t + microseconds{1} - microseconds{345678}), "2024-05-01T09:30:12.000001+00:00");
  EXPECT_EQ(ldv::format_utc_timestamp(t), "2024-05-01T09:30:12Z");
  EXPECT_TRUE(std::regex_match(ldv::utc_now_iso(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  const double a = ldv::perf_counter();
  const double b = ldv::perf_counter();
  EXPECT_LE(a, b);
}

TEST(Paths, DevelopmentBuildUsesTheSourceTree) {
  // The test binary is a development build: both roots are the tree it was built from.
  EXPECT_FALSE(ldv::paths::is_packaged_build());
  EXPECT_EQ(ldv::paths::PROJECT_ROOT(), std::filesystem::path(LDV_TEST_SOURCE_ROOT));
  EXPECT_EQ(ldv::paths::PROJECTS_DIR(), ldv::paths::DATA_ROOT() / "projects");
  EXPECT_EQ(ldv::paths::CAPTURES_DIR(), ldv::paths::DATA_ROOT() / "captures");
  EXPECT_EQ(ldv::paths::UPDATE_ROOT_JSON(), ldv::paths::PROJECT_ROOT() / "packaging" / "root.json");
}

}  // namespace

namespace {

namespace fs = std::filesystem;

TEST(Paths, PackagedInstallIsRecognisedByItsMarker) {
  char tmpl[] = "/tmp/ldv_paths_XXXXXX";
  const fs::path base = mkdtemp(tmpl);
  const fs::path source = base / "src";
  fs::create_directories(source / "desktop_app");
  const fs::path prefix = base / "opt";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share" / "ludovane" / "packaging");

  // Without the marker: a development build rooted at the source tree.
  auto dev = ldv::paths::choose_roots(prefix / "bin", source, base / "user");
  EXPECT_FALSE(dev.packaged);
  EXPECT_EQ(dev.project_root, source);
  EXPECT_EQ(dev.data_root, source);

  // The install step's marker makes it packaged: resources from share/ludovane, data per user.
  { std::ofstream(prefix / "share" / "ludovane" / "packaging" / "packaged"); }
  auto packaged = ldv::paths::choose_roots(prefix / "bin", source, base / "user");
  EXPECT_TRUE(packaged.packaged);
  EXPECT_EQ(packaged.project_root, fs::weakly_canonical(prefix / "share" / "ludovane"));
  EXPECT_EQ(packaged.data_root, base / "user");

  // A moved source tree is found from the executable's ancestors.
  fs::remove_all(prefix / "share");
  const fs::path moved = base / "moved";
  fs::create_directories(moved / "desktop_app");
  fs::create_directories(moved / "build" / "bin");
  auto found = ldv::paths::choose_roots(moved / "build" / "bin", base / "gone", base / "user");
  EXPECT_EQ(found.project_root, moved);
  fs::remove_all(base);
}

}  // namespace
