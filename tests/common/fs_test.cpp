#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/fs.h"
#include "common/json.h"

namespace fs = std::filesystem;

namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ldv_fs_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(TempDir, AtomicWriteReplacesWholeFileAndLeavesNoTemp) {
  const fs::path target = dir_ / "sub" / "project.json";
  ldv::write_json_atomic(target, ldv::Json{{"a", 1}});
  EXPECT_EQ(ldv::read_file_bytes(target), "{\n  \"a\": 1\n}\n");
  ldv::write_file_atomic(target, "second");
  EXPECT_EQ(ldv::read_file_bytes(target), "second");
  EXPECT_EQ(ldv::atomic_temp_path(target), dir_ / "sub" / ".project.json.tmp");
  EXPECT_FALSE(fs::exists(dir_ / "sub" / ".project.json.tmp"));
}

TEST_F(TempDir, FailedAtomicWriteKeepsTargetAndRemovesTemp) {
  if (geteuid() == 0) {
    // Root ignores directory permissions; make the rename fail instead: a directory in the way.
    const fs::path target = dir_ / "blocked";
    fs::create_directories(target / "child");
    EXPECT_THROW(ldv::write_file_atomic(target, "x"), ldv::RuntimeError);
    EXPECT_TRUE(fs::is_directory(target / "child"));
    EXPECT_FALSE(fs::exists(dir_ / ".blocked.tmp"));
    return;
  }
  const fs::path target = dir_ / "keep.json";
  ldv::write_file_bytes(target, "original");
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(ldv::write_file_atomic(target, "new"), ldv::RuntimeError);
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(ldv::read_file_bytes(target), "original");
  EXPECT_FALSE(fs::exists(dir_ / ".keep.json.tmp"));
}

TEST_F(TempDir, ReadingErrorsAreTyped) {
  EXPECT_THROW(ldv::read_file_bytes(dir_ / "missing"), ldv::FileNotFoundError);
  EXPECT_THROW(ldv::read_json_file(dir_ / "missing.json"), ldv::FileNotFoundError);
  ldv::write_file_bytes(dir_ / "bad.json", "{not json");
  EXPECT_THROW(ldv::read_json_file(dir_ / "bad.json"), ldv::ValueError);
}

TEST_F(TempDir, ContainmentFollowsSymbolicLinks) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root / "inside" / "deep");
  fs::create_directories(dir_ / "outside");
  fs::create_symlink(dir_ / "outside", root / "link_out");
  fs::create_directories(dir_ / "rootother");

  const fs::path r = ldv::resolve_path(root);
  EXPECT_TRUE(ldv::is_strictly_inside(ldv::resolve_path(root / "inside"), r));
  EXPECT_TRUE(ldv::is_strictly_inside(ldv::resolve_path(root / "inside" / "deep"), r));
  EXPECT_FALSE(ldv::is_strictly_inside(ldv::resolve_path(root), r));
  EXPECT_FALSE(ldv::is_strictly_inside(ldv::resolve_path(root / "inside" / ".."), r));
  EXPECT_FALSE(ldv::is_strictly_inside(ldv::resolve_path(root / "link_out"), r));
  EXPECT_FALSE(ldv::is_strictly_inside(ldv::resolve_path(dir_ / "rootother"), r));  // shared prefix only
}

}  // namespace
