// Installing a release archive over an installed prefix on Linux: files replaced (ours only),
// every failure part-way rolled back to a byte-identical prefix, archives that break the rules
// refused before anything changes, and the new program started detached with our environment.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/fs.h"
#include "desktop_app/services/updater/apply.h"
#include "tests/desktop_app/updater/release_fixture.h"

namespace ldv::updater {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::make_installed_prefix;
using test::make_zip;
using test::new_release_entries;
using test::tree_digest;

struct Scratch {
  fs::path dir;
  Scratch() {
    static std::atomic<int> counter{0};
    dir = fs::temp_directory_path() / ("ldv-apply-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path prefix() const { return dir / "prefix"; }
  fs::path archive() const { return dir / "Ludovane-linux-0.2.0.zip"; }
};

std::vector<std::string> staging_leftovers(const fs::path& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(prefix)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".ludovane-update-", 0) == 0) out.push_back(name);
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ApplyLinux, InstallationDirectoryIsThePrefixAboveBin) {
  EXPECT_EQ(installation_dir_for("/opt/ludovane/bin/Ludovane"), fs::path("/opt/ludovane"));
  EXPECT_EQ(installation_dir_for("/home/u/Ludovane/Ludovane"), fs::path("/home/u/Ludovane"));
}

TEST(ApplyLinux, ReplacesOurFilesAndKeepsTheNeighbours) {
  Scratch s;
  make_installed_prefix(s.prefix());
  std::vector<ArchiveEntry> entries = new_release_entries();
  // An archive made without Unix modes still gives bin/ its programs.
  entries.push_back({"bin/ldv-train", "new trainer", 0});
  make_zip(s.archive(), entries);

  install_archive(s.archive(), s.prefix(), "bin/Ludovane");

  const fs::path p = s.prefix();
  EXPECT_EQ(read_file_bytes(p / "bin/Ludovane"), "new program");
  EXPECT_EQ(read_file_bytes(p / "bin/ldv-record"), "new recorder");
  EXPECT_EQ(read_file_bytes(p / "bin/ldv-train"), "new trainer");
  EXPECT_EQ(mode_of(p / "bin/Ludovane"), 0755u);
  EXPECT_EQ(mode_of(p / "bin/ldv-train"), 0755u);
  EXPECT_EQ(mode_of(p / "share/ludovane/packaging/root.json"), 0644u);
  EXPECT_EQ(read_file_bytes(p / "share/ludovane/packaging/root.json"), "{\"new\":2}");
  EXPECT_EQ(read_file_bytes(p / "share/ludovane/desktop_app/styles/light.qss"), "new light");
  EXPECT_EQ(read_file_bytes(p / "share/icons/hicolor/64x64/apps/ludovane.png"), "new icon");
  EXPECT_EQ(read_file_bytes(p / "share/applications/ludovane.desktop"), "[Desktop Entry]\n");
  // Our resource directory is the new release's alone; shared directories keep other files.
  EXPECT_FALSE(fs::exists(p / "share/ludovane/dropped_in_new_release.txt"));
  EXPECT_EQ(read_file_bytes(p / "bin/someone-elses-tool"), "not ours");
  EXPECT_EQ(read_file_bytes(p / "share/icons/hicolor/64x64/apps/other.png"), "other icon");
  EXPECT_TRUE(staging_leftovers(p).empty());
}

// An update that died part-way leaves its staging directory (with the only copies of what it had
// moved away); the next complete update removes it, but never one whose process still runs.
TEST(ApplyLinux, ASuccessfulUpdateRemovesStagingOfUpdatesThatDied) {
  Scratch s;
  make_installed_prefix(s.prefix());
  make_zip(s.archive(), new_release_entries());
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string abandoned = ".ludovane-update-" + std::to_string(dead) + "-17";
  const std::string running = ".ludovane-update-" + std::to_string(::getppid()) + "-18";
  for (const std::string& name : {abandoned, running}) {
    fs::create_directories(s.prefix() / name / "old" / "bin");
    write_file_bytes(s.prefix() / name / "old" / "bin" / "Ludovane", "older program");
  }

  install_archive(s.archive(), s.prefix(), "bin/Ludovane");

  EXPECT_EQ(staging_leftovers(s.prefix()), std::vector<std::string>{running});
}

TEST(ApplyLinux, AFailureAtAnyStepLeavesThePrefixByteIdentical) {
  Scratch probe;
  make_installed_prefix(probe.prefix());
  make_zip(probe.archive(), new_release_entries());
  std::vector<std::string> steps;
  ApplyOptions counting;
  counting.before_step = [&](std::size_t, const std::string& path) { steps.push_back(path); };
  install_archive(probe.archive(), probe.prefix(), "bin/Ludovane", counting);
  // bin/Ludovane, bin/ldv-record, share/ludovane (whole), the icon, the new desktop entry.
  ASSERT_EQ(steps, (std::vector<std::string>{"bin/Ludovane", "bin/ldv-record", "share/ludovane",
                                             "share/icons/hicolor/64x64/apps/ludovane.png",
                                             "share/applications/ludovane.desktop"}));

  for (std::size_t fail_at = 0; fail_at <= steps.size(); ++fail_at) {
    SCOPED_TRACE("failing before step " + std::to_string(fail_at));
    Scratch s;
    make_installed_prefix(s.prefix());
    make_zip(s.archive(), new_release_entries());
    const std::string before = tree_digest(s.prefix());
    ApplyOptions options;
    options.before_step = [&](std::size_t step, const std::string&) {
      if (step == fail_at) throw RuntimeError("disk trouble");
    };
    if (fail_at == steps.size()) {
      // Past the last step: a failure after the swap cannot happen here, the run succeeds.
      install_archive(s.archive(), s.prefix(), "bin/Ludovane", options);
      EXPECT_NE(tree_digest(s.prefix()), before);
      continue;
    }
    EXPECT_THROW(install_archive(s.archive(), s.prefix(), "bin/Ludovane", options), RuntimeError);
    EXPECT_EQ(tree_digest(s.prefix()), before);
  }
}

TEST(ApplyLinux, ANewFileWhereTheInstallationHasAnotherKindOfEntryIsRolledBack) {
  // The desktop entry's directory exists as a file here: the last step fails for real after
  // the earlier ones were done.
  Scratch s;
  make_installed_prefix(s.prefix());
  test::put_file(s.prefix() / "share" / "applications", "a file, not a directory", fs::perms(0644));
  make_zip(s.archive(), new_release_entries());
  const std::string before = tree_digest(s.prefix());
  EXPECT_THROW(install_archive(s.archive(), s.prefix(), "bin/Ludovane"), UpdaterError);
  EXPECT_EQ(tree_digest(s.prefix()), before);
  EXPECT_TRUE(staging_leftovers(s.prefix()).empty());
}

struct BadArchiveCase {
  const char* label;
  std::vector<ArchiveEntry> extra;
  bool drop_program = false;
  std::uint64_t max_total = 0;  // 0: the release limits
};

class ApplyLinuxRefuses : public ::testing::TestWithParam<BadArchiveCase> {};

TEST_P(ApplyLinuxRefuses, WithNothingChanged) {
  Scratch s;
  make_installed_prefix(s.prefix());
  fs::create_directories(s.dir / "outside");
  std::vector<ArchiveEntry> entries = new_release_entries();
  if (GetParam().drop_program) entries.erase(entries.begin() + 1);
  for (const auto& e : GetParam().extra) entries.push_back(e);
  make_zip(s.archive(), entries);
  const std::string before = tree_digest(s.prefix());
  ApplyOptions options;
  if (GetParam().max_total) options.limits.max_uncompressed_bytes = GetParam().max_total;

  try {
    install_archive(s.archive(), s.prefix(), "bin/Ludovane", options);
    ADD_FAILURE() << "accepted";
  } catch (const UpdaterError& e) {
    SUCCEED() << e.what();
  }
  EXPECT_EQ(tree_digest(s.prefix()), before);
  EXPECT_TRUE(staging_leftovers(s.prefix()).empty());
  EXPECT_TRUE(fs::is_empty(s.dir / "outside"));
  EXPECT_FALSE(fs::exists(s.dir / "evil"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyLinuxRefuses,
    ::testing::Values(
        BadArchiveCase{"parent", {{"../evil", "x", 0100644}}},
        BadArchiveCase{"nested_parent", {{"share/ludovane/../../../outside/x", "x", 0100644}}},
        BadArchiveCase{"absolute", {{"/tmp/evil", "x", 0100644}}},
        BadArchiveCase{"symlink", {{"bin/link", "/etc/passwd", 0120777}}},
        BadArchiveCase{"device", {{"bin/dev", "", 0020644}}},
        BadArchiveCase{"backslash", {{"bin\\x", "x", 0100644}}},
        BadArchiveCase{"no_program", {}, true},
        BadArchiveCase{"too_large", {}, false, 8}),
    [](const ::testing::TestParamInfo<BadArchiveCase>& info) { return std::string(info.param.label); });

TEST(ApplyLinux, AFileThatIsNotAnArchiveIsRefused) {
  Scratch s;
  make_installed_prefix(s.prefix());
  write_file_bytes(s.archive(), "not a zip at all");
  const std::string before = tree_digest(s.prefix());
  EXPECT_THROW(install_archive(s.archive(), s.prefix(), "bin/Ludovane"), UpdaterError);
  EXPECT_EQ(tree_digest(s.prefix()), before);
}

int run_script(const std::vector<std::string>& args) {
  std::string command = std::string(LDV_TEST_SOURCE_ROOT) + "/packaging/make_release_archive.sh";
  for (const auto& a : args) command += " '" + a + "'";
  command += " >/dev/null 2>&1";
  return std::system(command.c_str());
}

TEST(ReleaseArchiveScript, PacksAnInstalledTreeThatInstallsOverAnOlderOne) {
  Scratch s;
  // The newer build, as cmake --install lays it out (the icon theme and the desktop entry stay
  // with the installation: they name its paths).
  const fs::path built = s.dir / "built";
  test::put_file(built / "bin/Ludovane", "new program", fs::perms(0755));
  test::put_file(built / "bin/ldv-record", "new recorder", fs::perms(0755));
  test::put_file(built / "share/ludovane/packaging/packaged", "", fs::perms(0644));
  test::put_file(built / "share/ludovane/packaging/root.json", "{\"new\":2}", fs::perms(0644));
  test::put_file(built / "share/ludovane/desktop_app/styles/dark.qss", "new dark", fs::perms(0644));
  test::put_file(built / "share/icons/hicolor/64x64/apps/ludovane.png", "new icon", fs::perms(0644));

  ASSERT_EQ(run_script({built.string(), (s.dir / "out").string(), "0.2.0"}), 0);
  const fs::path archive = s.dir / "out" / "Ludovane-linux-0.2.0.zip";
  ASSERT_TRUE(fs::exists(archive));

  make_installed_prefix(s.prefix());
  install_archive(archive, s.prefix(), "bin/Ludovane");
  EXPECT_EQ(read_file_bytes(s.prefix() / "bin/Ludovane"), "new program");
  EXPECT_EQ(mode_of(s.prefix() / "bin/ldv-record"), 0755u);
  EXPECT_EQ(read_file_bytes(s.prefix() / "share/ludovane/desktop_app/styles/dark.qss"), "new dark");
  EXPECT_FALSE(fs::exists(s.prefix() / "share/ludovane/dropped_in_new_release.txt"));
  EXPECT_EQ(read_file_bytes(s.prefix() / "share/icons/hicolor/64x64/apps/ludovane.png"), "old icon");

  // Refused: a bad version, a tree that is not installed, a link inside it.
  EXPECT_NE(run_script({built.string(), (s.dir / "out").string(), "../0.2"}), 0);
  EXPECT_NE(run_script({(s.dir / "out").string(), (s.dir / "out2").string(), "0.2.0"}), 0);
  fs::create_symlink("/etc/passwd", built / "share/ludovane/link");
  EXPECT_NE(run_script({built.string(), (s.dir / "out3").string(), "0.2.0"}), 0);
  EXPECT_FALSE(fs::exists(s.dir / "out3" / "Ludovane-linux-0.2.0.zip"));
}

bool wait_for_file(const fs::path& p) {
  // The started program runs on its own; it writes its file within moments.
  for (int i = 0; i < 1000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(p);
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t pos; (pos = text.find(sep, start)) != std::string::npos; start = pos + 1)
    out.push_back(text.substr(start, pos - start));
  out.push_back(text.substr(start));
  return out;
}

TEST(ApplyLinux, StartsTheProgramDetachedWithOurEnvironmentAndArguments) {
  Scratch s;
  const fs::path out = s.dir / "started.txt";
  const fs::path script = s.dir / "program.sh";
  test::put_file(script,
                 "#!/bin/sh\n"
                 "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                 "printf '%s|%s|%s|%s|%s' \"$LDV_UPDATER_TEST_MARK\" \"$1\" \"$2\" \"$sid\" \"$PPID\" > \"$3.tmp\"\n"
                 "mv \"$3.tmp\" \"$3\"\n",
                 fs::perms(0755));
  ::setenv("LDV_UPDATER_TEST_MARK", "inherited", 1);
  start_detached(script, {"--flag", "two words", out.string()});
  ::unsetenv("LDV_UPDATER_TEST_MARK");
  ASSERT_TRUE(wait_for_file(out));
  const std::vector<std::string> fields = split(read_file_bytes(out), '|');
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0], "inherited");
  EXPECT_EQ(fields[1], "--flag");
  EXPECT_EQ(fields[2], "two words");
  // A session of its own, and not a child of ours.
  EXPECT_NE(fields[3], std::to_string(::getsid(0)));
  EXPECT_NE(fields[4], std::to_string(::getpid()));

  EXPECT_THROW(start_detached(s.dir / "missing-program", {}), UpdaterError);
}

}  // namespace
}  // namespace ldv::updater
