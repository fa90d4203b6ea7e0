// Clearing what killed training runs leave in a checkpoint directory: temporary files of gone
// writers go, those of running writers and every finished file stay.
#include "models/v1/training/loop/leftovers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fs.h"
#include "models/io/atomic_file.h"

namespace ldv::models::v1 {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

void touch(const fs::path& path, fs::file_time_type::duration age = {}) {
  write_file_bytes(path, "x");
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ldv_leftovers_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST(WriterStamps, TemporaryNamesCarryThisProcessAndParseBack) {
  const fs::path temp = io::unique_temp_path("/ckpt/epoch_003.pt");
  const std::string name = temp.filename().string();
  EXPECT_EQ(temp.parent_path(), fs::path("/ckpt"));
  EXPECT_EQ(name.rfind(".epoch_003.pt." + std::to_string(::getpid()) + "_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  EXPECT_EQ(io::temp_file_stamp(name), name.substr(std::string(".epoch_003.pt.").size(),
                                                   name.size() - std::string(".epoch_003.pt.").size() - 4));

  const struct {
    const char* name;
    std::optional<std::string> stamp;
  } cases[] = {
      {".epoch_001.pt.4242_1700000000000000000.tmp", "4242_1700000000000000000"},
      {".epoch_001.json.1700000000000000000.tmp", "1700000000000000000"},  // older form, no pid
      {"epoch_001.pt.4242_17.tmp", std::nullopt},                         // not hidden
      {".epoch_001.pt.tmp", std::nullopt},                                // no stamp
      {".4242_17.tmp", std::nullopt},                                     // no target name
      {".epoch_001.pt.42a_17.tmp", std::nullopt},
      {".epoch_001.pt.4242_.tmp", std::nullopt},
      {".notes.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(io::temp_file_stamp(c.name), c.stamp);
  }
}

TEST_F(LeftoversTest, RemovesOnlyTemporaryFilesOfGoneWriters) {
  const fs::path dir = root_ / "checkpoints";
  fs::create_directories(dir);
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getpid());
  using std::chrono::minutes;

  const std::vector<std::string> gone = {
      ".epoch_002.pt." + dead + "_1700000000000000000.tmp",
      ".epoch_002.json." + dead + "_1700000000000000001.tmp",
      ".epoch_001.pt.1700000000000000000.tmp",  // older form, untouched for an hour
  };
  for (const auto& name : gone) touch(dir / name, minutes(60));
  const std::vector<std::string> kept = {
      "epoch_001.pt",
      "epoch_001.json",
      "epoch_002.pt",                                         // sidecar missing: not this function's business
      ".epoch_003.pt." + live + "_1700000000000000002.tmp",  // a writer that is still running
      "notes." + dead + "_17.tmp",                          // not a hidden temporary name
      ".epoch_004.pt.tmp",
  };
  for (const auto& name : kept) touch(dir / name, minutes(60));
  const std::string fresh_unstamped = ".epoch_003.json.1700000000000000003.tmp";  // older form, still being written
  touch(dir / fresh_unstamped, minutes(1));
  // A directory with a temporary-looking name is not a file this writer makes.
  fs::create_directories(dir / (".epoch_005.pt." + dead + "_17.tmp"));

  std::vector<std::string> lines;
  remove_dead_checkpoint_leftovers(dir, [&](const std::string& line) { lines.push_back(line); });

  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert(fresh_unstamped);
  expected.insert(".epoch_005.pt." + dead + "_17.tmp");
  EXPECT_EQ(names_in(dir), expected);
  EXPECT_EQ(lines.size(), gone.size());
  for (const auto& line : lines) EXPECT_EQ(line.rfind("[checkpoint] removed leftover", 0), 0u) << line;
}

TEST_F(LeftoversTest, AMissingDirectoryIsLeftMissing) {
  const fs::path dir = root_ / "checkpoints" / "never_written";
  EXPECT_NO_THROW(remove_dead_checkpoint_leftovers(dir));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(dir.parent_path()));
}

}  // namespace
}  // namespace ldv::models::v1
