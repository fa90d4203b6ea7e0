#pragma once
// Application updates: which release this build may move to, and installing it. The update
// repository is signed; the update client (tuf/) trusts only metadata that chains back to the root
// metadata shipped with the build (PROJECT_ROOT/packaging/root.json), copied into the user's data
// directory on first use and rotated there by the client afterwards.
//
// Blocking calls, no Qt: the start-up check and the dialog run them on worker threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop_app/services/site/site_config.h"
#include "desktop_app/services/updater/apply.h"
#include "desktop_app/services/updater/tuf/metadata.h"
#include "desktop_app/services/updater/tuf/tuf_client.h"
#include "desktop_app/services/updater/updater_error.h"

namespace ldv::updater {

inline constexpr const char* APP_BASENAME = "Ludovane";
inline constexpr const char* DEFAULT_CHANNEL = "stable";

inline constexpr const char* NOT_AVAILABLE_TEXT = "Updates are not available in this build.";
inline constexpr const char* TRUST_ANCHOR_MISSING_TEXT = "Trust anchor (root.json) is missing from this build.";
inline constexpr const char* NO_UPDATE_TEXT = "No update is available.";

// "win32", "darwin" or "linux".
std::string current_platform();
// The release name this build follows: the bare base name on macOS, "Ludovane-{platform}" elsewhere.
std::string app_name();
std::string current_version();
std::string channel();
// The site's base address without trailing slashes + "/app-updates".
std::string update_base_url(const services::LdvConfig& config);

// Where this installation stands. default_environment() describes the running program; tests
// describe a temporary installation.
struct UpdaterEnvironment {
  bool packaged = false;
  std::filesystem::path trust_anchor;  // the shipped root.json
  std::filesystem::path data_root;     // update state goes to data_root/update/
  std::filesystem::path executable;    // the running program (restarted from the same path)
  std::filesystem::path install_dir;   // what a release archive is laid over
  std::string app_name = updater::app_name();
  std::string current_version = updater::current_version();
  std::function<tuf::TimePoint()> clock;  // default: the system clock
  tuf::TufLimits limits;
  ApplyOptions apply;
  // Starts the installed program; default: start_detached(executable, own_arguments()).
  std::function<void(const std::filesystem::path& executable)> restart;

  std::filesystem::path metadata_dir() const { return data_root / "update" / "metadata"; }
  std::filesystem::path targets_dir() const { return data_root / "update" / "targets"; }
  // The executable's path inside the archive ("bin/Ludovane").
  std::string executable_entry() const;
};

UpdaterEnvironment default_environment();

// A packaged build with its trust anchor, installed where the user may write.
bool updates_supported(const UpdaterEnvironment& env = default_environment());

// Puts the shipped root.json into the metadata directory when that has none (timestamps kept).
// False when the shipped file is missing (or cannot be copied): no update can be trusted.
bool bootstrap_trust(const UpdaterEnvironment& env);

struct UpdateTarget {
  tuf::TargetInfo target;
  std::string version;
};

// The newest verified release above the current version, or nothing. Nothing as well for an
// unsupported build, a missing trust anchor, and when the repository cannot be reached or local
// files cannot be used; refused metadata (signatures, expiry, rollback...) is an UpdaterError
// with the client's text.
// `stop` ends a running check early (as nothing).
std::optional<UpdateTarget> check_for_updates(const services::LdvConfig& config,
                                              const UpdaterEnvironment& env = default_environment(),
                                              const std::atomic<bool>* stop = nullptr);

// (bytes downloaded so far, bytes expected; 0 when not known)
using UpdateProgress = std::function<void(std::uint64_t downloaded, std::uint64_t expected)>;

// Checks again, downloads the release (resuming a partial download), installs it and starts the
// new program. Returns once the new program runs: the caller ends this process. Throws
// UpdaterError with the texts above, or the client's and the installer's errors.
void download_and_apply(const UpdateProgress& progress, const services::LdvConfig& config,
                        const std::atomic<bool>* stop = nullptr,
                        const UpdaterEnvironment& env = default_environment());

}  // namespace ldv::updater
