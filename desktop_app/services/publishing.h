#pragma once
// Publishing a project to the site and uploading new versions of it, the publish record in
// project.json, and the rules of the shell's Publish/Update button. No widgets: the calls run on
// the shell's worker thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "desktop_app/services/site/site_api.h"
#include "desktop_app/services/site/site_config.h"
#include "project_system/projects.h"
#include "project_system/signing.h"

namespace ldv::services {

// The publish record, when it belongs to the site at `site_base_url`: an object with a non-blank
// slug whose site_base_url (this site when missing) matches, trailing slashes ignored.
std::optional<Json> current_site_record(const projects::Project& project, const std::string& site_base_url);

struct PublishButtonState {
  bool visible = false;
  bool enabled = false;
  std::string mode = "publish";  // "publish" or "update"
  std::string tooltip;
};

inline constexpr const char* PUBLISH_TOOLTIP_SIGN_IN = "Log in to publish your project";
inline constexpr const char* PUBLISH_TOOLTIP_NO_MODEL = "Train at least one model before publishing";

// The button for `project` (none: hidden). `has_saved_model` is asked only when it matters.
PublishButtonState publish_button_state(const std::optional<projects::Project>& project, bool signed_in,
                                        const std::function<bool()>& has_saved_model,
                                        const std::string& site_base_url);
// The same, with the project's saved models scanned.
PublishButtonState publish_button_state(const std::optional<projects::Project>& project, bool signed_in,
                                        const std::string& site_base_url);

// Lower-case hexadecimal SHA-256 of a file, read in 1 MiB chunks.
std::string package_sha256(const std::filesystem::path& file);

// What the calls use besides their arguments; every member has a working default.
struct PublishEnvironment {
  // The installation's signing identity (default: the one in the system credential store).
  std::function<projects::SigningIdentity()> signing_identity;
  // One line of the publish log (default: standard error). Tokens never reach it.
  std::function<void(const std::string&)> log;
  // Where the temporary "ldv_publish_" directory is made (default: the system's temp directory).
  std::filesystem::path temp_root;
  // Ends the upload early (TransferStopped) when set.
  const std::atomic<bool>* stop = nullptr;
};

projects::Project publish(const projects::Project& project, const LdvConfig& config, TokenProvider& tokens,
                          const std::string& title, const std::string& description_html, const std::string& version,
                          const std::filesystem::path& preview_image, const std::string& game = "",
                          const std::string& category = "", const PublishEnvironment& environment = {});

projects::Project upload_new_version(const projects::Project& project, const LdvConfig& config, TokenProvider& tokens,
                                     const std::string& version, const PublishEnvironment& environment = {});

// The published copy's existence: false only when the site answers 404 for the slug; any other
// answer or failure counts as existing.
bool published_copy_exists(const LdvConfig& config, const std::string& slug, long timeout_s = 10,
                           const std::atomic<bool>* stop = nullptr);

}  // namespace ldv::services
