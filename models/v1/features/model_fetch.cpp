#include "models/v1/features/model_fetch.h"

#include <iostream>
#include <string>

#include "common/errors.h"
#include "models/v1/features/feature_constants.h"
#include "models/v1/features/hub_cache.h"

namespace ldv::models::v1 {

FeatureModelFiles fetch_feature_model(const StatusCallback& status) {
  const StatusCallback report = status ? status : StatusCallback([](const std::string& line) {
    std::cout << line << std::endl;
  });
  const std::string repo(FEATURE_REPO_ID);
  const std::string host = hub_host_name();

  if (try_load_from_hub_cache(repo, std::string(FEATURE_WEIGHTS_FILENAME))) {
    report("[download] Visual feature model already downloaded (" + repo + "); using the local copy.");
  } else {
    report("[download] Downloading the visual feature model (DINOv3, ~90 MB) from " + host +
           ". This happens only once and needs an internet connection; it is cached for all future runs.");
  }

  FeatureModelFiles files;
  try {
    files.config = hub_download(repo, std::string(FEATURE_CONFIG_FILENAME));
    files.weights = hub_download(repo, std::string(FEATURE_WEIGHTS_FILENAME), HubDownloadOptions{"main", report});
  } catch (const std::exception& error) {
    throw RuntimeError("Failed to download the visual feature model (DINOv3) from " + host +
                       ". The first run needs internet access to fetch it (~90 MB) — check your connection, "
                       "firewall or proxy and try again. Underlying error: " +
                       error.what());
  }
  report("[download] Visual feature model is ready (cached locally).");
  return files;
}

}  // namespace ldv::models::v1
