#include "desktop_app/services/updater/update_check.h"

#include <QVariantMap>
#include <exception>

#include "desktop_app/services/site/site_api.h"

namespace ldv::updater {
namespace {

// The site's flags may come as booleans, numbers or text; anything empty or zero is false.
bool truthy(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

}  // namespace

QVariant run_update_check(const services::LdvConfig& config, const UpdaterEnvironment& env,
                          const std::atomic<bool>* stop) {
  if (!updates_supported(env)) return {};
  std::optional<UpdateTarget> target;
  try {
    target = check_for_updates(config, env, stop);
  } catch (const std::exception&) {
    return {};  // refused metadata is not the user's business at start-up
  }
  if (!target || (stop && *stop)) return {};
  QString version = QString::fromStdString(target->version);
  bool required = false;
  try {
    const nlohmann::json info =
        services::SiteApi(config).fetch_latest_update(current_platform(), DEFAULT_CHANNEL, env.current_version, stop);
    if (info.is_object()) {
      const auto latest = info.find("latest_version");
      if (latest != info.end() && latest->is_string() && !latest->get<std::string>().empty())
        version = QString::fromStdString(latest->get<std::string>());
      const auto is_required = info.find("is_required");
      if (is_required != info.end()) required = truthy(*is_required);
    }
  } catch (const std::exception&) {
    // The verified release is still offered, as an optional update with its own version.
  }
  if (stop && *stop) return {};
  QVariantMap result;
  result.insert("version", version);
  result.insert("is_required", required);
  return result;
}

UpdateCheckWorker::UpdateCheckWorker(services::LdvConfig config, UpdaterEnvironment env,
                                     const std::atomic<bool>* stop)
    : config_(std::move(config)), env_(std::move(env)), stop_(stop) {}

void UpdateCheckWorker::run() { emit finished(run_update_check(config_, env_, stop_)); }

}  // namespace ldv::updater
