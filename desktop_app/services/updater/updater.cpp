#include "desktop_app/services/updater/updater.h"

#include <system_error>

#include "common/fs.h"
#include "common/paths.h"
#include "desktop_app/services/site/http_client.h"
#include "desktop_app/services/updater/tuf/release_selection.h"
#include "desktop_app/version.h"

namespace fs = std::filesystem;

namespace ldv::updater {
namespace {

fs::path running_executable() {
#if defined(__linux__)
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe;
#endif
  return {};
}

tuf::TufClient make_client(const services::LdvConfig& config, const UpdaterEnvironment& env,
                           const std::atomic<bool>* stop) {
  const std::string base = update_base_url(config);
  tuf::TufClientOptions options;
  options.metadata_dir = env.metadata_dir();
  options.metadata_base_url = base + "/metadata/";
  options.targets_dir = env.targets_dir();
  options.targets_base_url = base + "/targets/";
  if (env.clock) options.clock = env.clock;
  options.limits = env.limits;
  options.stop = stop;
  return tuf::TufClient(options);
}

std::optional<UpdateTarget> newest(const tuf::TufClient& client, const UpdaterEnvironment& env) {
  const auto release = tuf::newest_release(client.targets(), env.app_name, env.current_version);
  if (!release) return std::nullopt;
  return UpdateTarget{release->target, release->version};
}

// The repository could not be reached, or local files could not be used: nothing to offer now.
bool is_environment_failure(const std::exception& e) {
  if (dynamic_cast<const tuf::TufError*>(&e)) return false;
  if (dynamic_cast<const net::TransportError*>(&e) || dynamic_cast<const net::TransferStopped*>(&e)) return true;
  if (dynamic_cast<const std::system_error*>(&e)) return true;  // includes filesystem_error
  if (const auto* error = dynamic_cast<const Error*>(&e)) {
    switch (error->kind()) {
      case ErrorKind::Runtime:
      case ErrorKind::FileNotFound:
      case ErrorKind::Permission:
        return true;
      default:
        return false;
    }
  }
  return false;
}

bool can_install(const UpdaterEnvironment& env) {
  return env.packaged && !env.executable.empty() && installation_writable(env.install_dir);
}

// Every archive and partial download goes once a release is installed.
void clear_targets(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace

std::string current_platform() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string app_name() {
#if defined(__APPLE__)
  return APP_BASENAME;
#else
  return std::string(APP_BASENAME) + "-" + current_platform();
#endif
}

std::string current_version() { return app_version(); }
std::string channel() { return DEFAULT_CHANNEL; }

std::string update_base_url(const services::LdvConfig& config) {
  std::string base = config.site_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/app-updates";
}

std::string UpdaterEnvironment::executable_entry() const {
  std::error_code ec;
  const fs::path relative = fs::relative(executable, install_dir, ec);
  return ec ? executable.filename().generic_string() : relative.generic_string();
}

UpdaterEnvironment default_environment() {
  UpdaterEnvironment env;
  env.packaged = paths::is_packaged_build();
  env.trust_anchor = paths::UPDATE_ROOT_JSON();
  env.data_root = paths::DATA_ROOT();
  env.executable = running_executable();
  if (!env.executable.empty()) env.install_dir = installation_dir_for(env.executable);
  return env;
}

bool updates_supported(const UpdaterEnvironment& env) {
  std::error_code ec;
  return can_install(env) && fs::is_regular_file(env.trust_anchor, ec);
}

bool bootstrap_trust(const UpdaterEnvironment& env) {
  std::error_code ec;
  if (!fs::is_regular_file(env.trust_anchor, ec)) return false;
  const fs::path local = env.metadata_dir() / "root.json";
  if (fs::exists(local, ec)) return true;
  fs::create_directories(env.metadata_dir(), ec);
  if (ec) return false;
  // Copied beside the final name first, so that an interrupted copy never looks trusted.
  const fs::path partial = env.metadata_dir() / ".root.json.copy";
  fs::copy_file(env.trust_anchor, partial, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::last_write_time(partial, fs::last_write_time(env.trust_anchor, ec), ec);
  if (!ec) fs::rename(partial, local, ec);
  if (ec) {
    fs::remove(partial, ec);
    return false;
  }
  return true;
}

std::optional<UpdateTarget> check_for_updates(const services::LdvConfig& config, const UpdaterEnvironment& env,
                                              const std::atomic<bool>* stop) {
  if (!updates_supported(env) || !bootstrap_trust(env)) return std::nullopt;
  try {
    fs::create_directories(env.targets_dir());
    tuf::TufClient client = make_client(config, env, stop);
    client.refresh();
    return newest(client, env);
  } catch (const std::exception& e) {
    if (is_environment_failure(e)) return std::nullopt;
    throw UpdaterError(e.what());
  }
}

void download_and_apply(const UpdateProgress& progress, const services::LdvConfig& config,
                        const std::atomic<bool>* stop, const UpdaterEnvironment& env) {
  if (!can_install(env)) throw UpdaterError(NOT_AVAILABLE_TEXT);
  if (!bootstrap_trust(env)) throw UpdaterError(TRUST_ANCHOR_MISSING_TEXT);
  fs::create_directories(env.targets_dir());
  tuf::TufClient client = make_client(config, env, stop);
  client.refresh();
  const std::optional<UpdateTarget> update = newest(client, env);
  if (!update) throw UpdaterError(NO_UPDATE_TEXT);
  const fs::path archive = client.download_target(
      update->target, [&](std::uint64_t done, std::uint64_t expected) { if (progress) progress(done, expected); },
      stop);
  install_archive(archive, env.install_dir, env.executable_entry(), env.apply);
  clear_targets(env.targets_dir());
  if (env.restart) {
    env.restart(env.executable);
  } else {
    start_detached(env.executable, own_arguments());
  }
}

}  // namespace ldv::updater
