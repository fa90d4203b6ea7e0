// Interop: repositories written by the TUF ecosystem's Node packages (tuf_repos/make_repos.js),
// served by the site double, are given to this client and to tuf-js (tuf_repos/check_client.js).
// Both must accept and refuse the same repositories and, when they accept, download the same
// archive. One deliberate difference is marked by the writer ("stricter"): this client counts
// distinct keys, tuf-js counts key ids.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/fs.h"
#include "desktop_app/services/updater/tuf/release_selection.h"
#include "desktop_app/services/updater/tuf/tuf_client.h"
#include "tests/desktop_app/updater/tuf_test_repo.h"
#include "tests/support/site_double/site_double.h"

namespace ldv::tuf {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int run(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  return ::pclose(pipe);
}

fs::path node_dir() {
  if (const char* dir = std::getenv("LDV_TUF_NODE_DIR"); dir && *dir) return dir;
  return fs::path(LDV_TEST_SOURCE_ROOT) / "build" / "tuf-node";
}

struct Outcome {
  bool refreshed = false;
  std::vector<std::string> targets;
  bool downloaded = false;
  std::string sha256;
  std::string error;
};

Outcome run_ours(const fs::path& work, const fs::path& anchor, const std::string& base) {
  Outcome o;
  fs::create_directories(work / "metadata");
  if (!fs::exists(work / "metadata" / "root.json")) fs::copy_file(anchor, work / "metadata" / "root.json");
  TufClientOptions options;
  options.metadata_dir = work / "metadata";
  options.metadata_base_url = base + "/app-updates/metadata/";
  options.targets_dir = work / "targets";
  options.targets_base_url = base + "/app-updates/targets/";
  options.limits.stall_timeout_s = 10;
  TufClient client(options);  // the system clock: the writer dates metadata from now
  try {
    client.refresh();
    o.refreshed = true;
    for (const auto& t : client.targets()) o.targets.push_back(t.name);
    const auto release = newest_release(client.targets(), "Ludovane-linux", "1.0.0");
    if (!release) throw std::runtime_error("no release offered");
    o.sha256 = test::sha256_hex(read_file_bytes(client.download_target(release->target)));
    o.downloaded = true;
    o.targets.push_back("chosen:" + release->target.name);
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  return o;
}

TEST(TufInterop, ThisClientAndTufJsAgreeOnRepositoriesTheNodePackagesWrite) {
  const fs::path modules = node_dir() / "node_modules";
  if (!fs::exists(modules / "tuf-js" / "package.json") || !fs::exists(modules / "@tufjs" / "repo-mock"))
    GTEST_SKIP() << "tuf-js is not installed in " << modules
                 << " (the ldv_updater_node_setup test installs it with npm ci; npm was missing or failed)";
  std::string output;
  if (run("node --version", output) != 0) GTEST_SKIP() << "node is not available: " << output;

  const fs::path scripts = fs::path(LDV_TEST_SOURCE_ROOT) / "tests" / "desktop_app" / "updater" / "tuf_repos";
  const fs::path work = fs::temp_directory_path() / ("ldv-tuf-interop-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string node = "NODE_PATH=" + shell_quote(modules.string()) + " node ";
  ASSERT_EQ(run(node + shell_quote((scripts / "make_repos.js").string()) + " " + shell_quote((work / "repos").string()), output), 0)
      << output;
  const json index = json::parse(read_file_bytes(work / "repos" / "index.json"));
  ASSERT_GE(index.size(), 10u);

  for (const json& entry : index) {
    const std::string name = entry["name"];
    SCOPED_TRACE(name + ": " + entry.value("note", std::string()));
    std::vector<std::string> phases = entry.value("phases", std::vector<std::string>{""});
    Outcome ours;
    json theirs;
    std::string target_arg;
    const fs::path theirs_dir = work / ("tufjs-" + name);
    fs::create_directories(theirs_dir / "metadata");
    fs::create_directories(theirs_dir / "targets");
    fs::copy_file(work / "repos" / name / "root.json", theirs_dir / "metadata" / "root.json");
    for (std::size_t phase = 0; phase < phases.size(); ++phase) {
      // Each phase on a server of its own; both clients keep their metadata between phases.
      const fs::path repo = work / "repos" / name / phases[phase];
      site_double::SiteOptions site_options;
      site_options.data_dir = work / ("site-" + name + "-" + std::to_string(phase));
      site_double::SiteDouble site(site_options);
      site.start();
      for (const char* kind : {"metadata", "targets"})
        for (const auto& file : fs::directory_iterator(repo / kind))
          site.put_update_file(std::string(kind) + "/" + file.path().filename().string(), file.path());

      ours = run_ours(work / ("ours-" + name), work / "repos" / name / "root.json", site.base_url());
      target_arg.clear();
      for (const auto& t : ours.targets)
        if (t.rfind("chosen:", 0) == 0) target_arg = t.substr(7);
      if (target_arg.empty()) target_arg = "Ludovane-linux-1.2.0.zip";  // what the writer offers
      ASSERT_EQ(run(node + shell_quote((scripts / "check_client.js").string()) + " " +
                        shell_quote(site.base_url() + "/app-updates/metadata/") + " " +
                        shell_quote(site.base_url() + "/app-updates/targets/") + " " +
                        shell_quote((theirs_dir / "metadata").string()) + " " +
                        shell_quote((theirs_dir / "targets").string()) + " " + shell_quote(target_arg),
                    output),
                0)
          << output;
      theirs = json::parse(output.substr(output.find('{')));
      site.stop();
      if (phase + 1 < phases.size()) {
        ASSERT_TRUE(ours.downloaded) << "phase " << phases[phase] << ": " << ours.error;
        ASSERT_TRUE(theirs["downloaded"].get<bool>()) << "phase " << phases[phase] << ": " << theirs["error"];
      }
    }

    const bool ours_ok = ours.refreshed && ours.downloaded;
    const bool theirs_ok = theirs["refreshed"].get<bool>() && theirs["downloaded"].get<bool>();
    const std::string why = "ours: " + (ours.error.empty() ? std::string("ok") : ours.error) +
                            " | tuf-js: " + (theirs_ok ? std::string("ok") : theirs["error"].get<std::string>());
    std::printf("[interop] %s: %s\n", name.c_str(), why.c_str());
    if (entry.value("stricter", false)) {
      EXPECT_FALSE(ours_ok) << why;
      EXPECT_TRUE(theirs_ok) << why;
      continue;
    }
    EXPECT_EQ(ours.refreshed, theirs["refreshed"].get<bool>()) << why;
    EXPECT_EQ(ours_ok, theirs_ok) << why;
    EXPECT_EQ(ours_ok, entry["expect"] == "accept") << why;
    if (entry.value("stage", std::string()) == "download") EXPECT_TRUE(ours.refreshed) << why;
    if (ours.refreshed && theirs["refreshed"].get<bool>()) {
      std::vector<std::string> ours_names;
      for (const auto& t : ours.targets)
        if (t.rfind("chosen:", 0) != 0) ours_names.push_back(t);
      std::sort(ours_names.begin(), ours_names.end());
      EXPECT_EQ(ours_names, theirs["targets"].get<std::vector<std::string>>());
    }
    if (ours_ok && theirs_ok) {
      EXPECT_EQ(target_arg, "Ludovane-linux-1.2.0.zip");
      EXPECT_EQ(ours.sha256, theirs["sha256"].get<std::string>());
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}

}  // namespace
}  // namespace ldv::tuf
