#pragma once
// Shared by the publishing tests: a project store with one saved model, a site double that checks
// uploaded packages as the site does, a token provider for a signed-in user and a signing key that
// lives in memory only.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "desktop_app/services/publishing.h"
#include "project_system/projects.h"
#include "project_system/signing.h"
#include "tests/support/site_double/site_double.h"

namespace ldv::test_support {

namespace fs = std::filesystem;

class FixedTokens : public services::TokenProvider {
 public:
  explicit FixedTokens(std::string token) : token_(std::move(token)) {}
  std::string access_token() const override { return token_; }
  bool refresh() override { return false; }

 private:
  std::string token_;
};

inline void write_bytes(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 16);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    const std::uint64_t n = std::min<std::uint64_t>(size - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

class PublishWorld {
 public:
  PublishWorld() : saved_project_root_(paths::PROJECT_ROOT()), saved_data_root_(paths::DATA_ROOT()) {
    std::string pattern = (fs::temp_directory_path() / "ldv-publish-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    // A model version's default configuration is read from the install root: a private one here,
    // and the process's roots are put back afterwards (other tests in the binary rely on them).
    fs::create_directories(dir / "install" / "models" / "v1");
    std::ofstream(dir / "install" / "models" / "v1" / "default_config.json") << "{}\n";
    paths::set_roots_for_testing(dir / "install", dir / "data");
    projects_root = dir / "projects";
    fs::create_directories(projects_root);
    temp_root = dir / "tmp";
    fs::create_directories(temp_root);

    site_double::SiteOptions options;
    options.data_dir = dir / "site";
    options.verify_packages = true;
    fs::create_directories(options.data_dir);
    site = std::make_unique<site_double::SiteDouble>(options);
    site->start();

    preview = dir / "preview.png";
    std::ofstream(preview, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n fake preview", 22);
    identity = std::make_shared<projects::SigningIdentity>(projects::SigningIdentity::generate());
  }
  ~PublishWorld() {
    site.reset();
    paths::set_roots_for_testing(saved_project_root_, saved_data_root_);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  services::LdvConfig config() const { return services::LdvConfig{"local", site->base_url()}; }

  // A project with `models` saved models of `model_bytes` random bytes each.
  projects::Project make_project(const std::string& name, int models = 1, std::uint64_t model_bytes = 4096) {
    const projects::Project project = projects::create_project(projects_root, name);
    for (int i = 0; i < models; ++i) {
      const fs::path bundle = project.checkpoints_dir() / ("model_" + std::to_string(i) + ".pt");
      write_bytes(bundle, model_bytes, static_cast<std::uint64_t>(i) + 7);
      projects::save_trained_model(project, "Model " + std::to_string(i), bundle, Json::object());
    }
    return projects::load_project(project.root);
  }

  services::PublishEnvironment environment() {
    services::PublishEnvironment env;
    auto key = identity;
    env.signing_identity = [key] { return *key; };
    env.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex);
      log.push_back(line);
    };
    env.temp_root = temp_root;
    return env;
  }

  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mutex);
    return log;
  }

  // Nothing left in the temporary root (the package directory is gone).
  std::vector<std::string> temp_leftovers() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp_root)) left.push_back(entry.path().filename().string());
    return left;
  }

  fs::path dir;
  fs::path projects_root;
  fs::path temp_root;
  fs::path preview;
  std::unique_ptr<site_double::SiteDouble> site;
  std::shared_ptr<projects::SigningIdentity> identity;
  std::mutex log_mutex;
 private:
  fs::path saved_project_root_;
  fs::path saved_data_root_;

 public:
  std::vector<std::string> log;
};

}  // namespace ldv::test_support
