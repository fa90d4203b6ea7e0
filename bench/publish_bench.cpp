// Publishing: upload throughput of a project with one 200 MiB saved model against the site double
// in this process (plain HTTP on 127.0.0.1, the double checking the package as the site does).
// Each run times the whole publish (package export with signing, SHA-256, upload, record write)
// and, from the log's time stamps, the upload on its own; then the import side as the catalog
// page does it: download, SHA-256 against the site's record, import with the signature check.
//
//   ldv_publish_bench [--mb N] [--runs N] [--dir DIR]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "common/paths.h"
#include "desktop_app/services/publishing.h"
#include "desktop_app/services/site/site_api.h"
#include "project_system/packages.h"
#include "project_system/projects.h"
#include "tests/support/site_double/site_double.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using ldv::bench::cpu_description;
using ldv::bench::write_random_file;

constexpr double MiB = 1024.0 * 1024.0;



class Tokens : public ldv::services::TokenProvider {
 public:
  explicit Tokens(std::string token) : token_(std::move(token)) {}
  std::string access_token() const override { return token_; }
  bool refresh() override { return false; }

 private:
  std::string token_;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mb = 200;
  int runs = 3;
  fs::path dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mb" && i + 1 < argc) {
      mb = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::printf("usage: ldv_publish_bench [--mb N] [--runs N] [--dir DIR]\n");
      return arg == "--help" ? 0 : 2;
    }
  }
  const bool own_dir = dir.empty();
  if (own_dir) {
    std::string pattern = (fs::temp_directory_path() / "ldv-publish-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    dir = pattern;
  }
  fs::create_directories(dir / "install" / "models" / "v1");
  std::ofstream(dir / "install" / "models" / "v1" / "default_config.json") << "{}\n";
  ldv::paths::set_roots_for_testing(dir / "install", dir / "data");
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "site");

  ldv::site_double::SiteOptions options;
  options.data_dir = dir / "site";
  options.verify_packages = true;
  ldv::site_double::SiteDouble site(options);
  site.start();
  const ldv::services::LdvConfig config{"local", site.base_url()};
  Tokens tokens(site.issue_tokens("bench").first);
  const fs::path preview = dir / "preview.png";
  std::ofstream(preview, std::ios::binary) << "\x89PNG\r\n\x1a\n bench";

  const ldv::projects::Project project = ldv::projects::create_project(dir / "projects", "Bench Publish");
  const fs::path bundle = project.checkpoints_dir() / "model.pt";
  write_random_file(bundle, mb << 20);
  ldv::projects::save_trained_model(project, "Model", bundle, ldv::Json::object());

  const auto identity = ldv::projects::SigningIdentity::generate();
  std::printf("CPU: %s\n", cpu_description().c_str());
  std::printf("model: %llu MiB incompressible, %d runs\n", static_cast<unsigned long long>(mb), runs);
  std::printf("%-4s %10s %10s %12s %12s %12s %12s %10s %10s\n", "run", "total_s", "upload_s", "package_MiB",
              "upload_MiB/s", "process_cpu_s", "download_s", "sha256_s", "import_s");

  for (int run = 1; run <= runs; ++run) {
    std::optional<Clock::time_point> upload_start;
    std::uint64_t package_bytes = 0;
    ldv::services::PublishEnvironment env;
    env.signing_identity = [&] { return identity; };
    env.temp_root = dir / "tmp";
    env.log = [&](const std::string& line) {
      // The line before the call names the address; the upload starts right after it.
      if (line.rfind("[LDV publish] POST ", 0) == 0) upload_start = Clock::now();
      if (const auto at = line.find(" size="); line.rfind("[LDV publish] slug=", 0) == 0 && at != std::string::npos) {
        package_bytes = std::strtoull(line.c_str() + at + 6, nullptr, 10);
      }
    };
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    const ldv::projects::Project published =
        ldv::services::publish(project, config, tokens, "Bench", "", "1.0." + std::to_string(run), preview, "", "", env);
    const auto end = Clock::now();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const auto cpu = [](const rusage& r) {
      return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
    };
    const double total = std::chrono::duration<double>(end - start).count();
    const double upload = upload_start ? std::chrono::duration<double>(end - *upload_start).count() : 0.0;

    // The import side.
    const std::string slug = published.metadata.published_to->at("slug").get<std::string>();
    const ldv::services::SiteApi api(config);
    const ldv::Json detail = api.fetch_project_detail(slug);
    const ldv::Json& version = detail.at("versions").at(0);
    const std::string version_id =
        version.at("id").is_string() ? version.at("id").get<std::string>() : std::to_string(version.at("id").get<long long>());
    const fs::path package = dir / "download" / (slug + ".ldvp");
    const auto download_start = Clock::now();
    api.download_package(slug, version_id, package, &tokens);
    const auto hash_start = Clock::now();
    const std::string sha = ldv::services::package_sha256(package);
    const auto import_start = Clock::now();
    const ldv::projects::Project imported = ldv::projects::import_project(dir / "imported", package, false);
    const auto import_end = Clock::now();
    if (sha != version.value("sha256", std::string())) std::printf("run %d: SHA-256 differs from the site's\n", run);
    const auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };

    std::printf("%-4d %10.2f %10.2f %12.1f %12.1f %12.2f %12.2f %10.2f %10.2f\n", run, total, upload,
                package_bytes / MiB, upload > 0 ? package_bytes / MiB / upload : 0.0, cpu(after) - cpu(before),
                seconds(download_start, hash_start), seconds(hash_start, import_start),
                seconds(import_start, import_end));
    std::error_code ignored;
    fs::remove_all(dir / "download", ignored);
    fs::remove_all(imported.root, ignored);
    // The next run publishes the same bytes as a new project: the double refuses repeated packages.
    site.delete_project(slug);
    ldv::projects::set_published_to(published, std::nullopt);
  }
  site.stop();
  if (own_dir) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  return 0;
}
