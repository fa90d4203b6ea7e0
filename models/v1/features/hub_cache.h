#pragma once
// Files of a Hugging Face Hub model repository, fetched once into the Hub's standard cache so
// that copies made by other tools are reused and ours are reused by them:
//   <cache>/models--<owner>--<name>/blobs/<etag>                 the file contents
//   <cache>/models--<owner>--<name>/refs/<revision>              the commit the revision points at
//   <cache>/models--<owner>--<name>/snapshots/<commit>/<file>    link to ../../blobs/<etag>
// <cache> is $HF_HUB_CACHE, else $HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub, else
// ~/.cache/huggingface/hub. $HF_ENDPOINT replaces https://huggingface.co; a true
// $HF_HUB_OFFLINE (1, true, yes, on) forbids network access.
#include <filesystem>
#include <optional>
#include <string>

#include "models/v1/features/download_progress.h"

namespace ldv::models::v1 {

std::filesystem::path hub_cache_dir();
std::string hub_endpoint();   // without a trailing slash
std::string hub_host_name();  // host of hub_endpoint(), without scheme or port
bool hub_offline();

// "models--timm--vit_small_patch16_dinov3.lvd1689m"
std::string hub_repo_folder_name(const std::string& repo_id);

// The cached snapshot file of `revision`, when the cache has it; no network access.
std::optional<std::filesystem::path> try_load_from_hub_cache(const std::string& repo_id, const std::string& filename,
                                                              const std::string& revision = "main");

struct HubDownloadOptions {
  std::string revision = "main";
  // When set, the transfer reports its progress through DownloadProgress lines.
  StatusCallback progress;
};

// The snapshot path of the file at the revision, downloading it first when the cache lacks it.
// Asks the server which commit the revision is at; when the server cannot be reached a cached copy
// is used as it is. Interrupted transfers leave "<blob>.incomplete" behind and the next call
// resumes it with a Range request. The transferred size is checked against the announced one.
// Failures throw RuntimeError (FileNotFoundError when offline and not cached).
std::filesystem::path hub_download(const std::string& repo_id, const std::string& filename,
                                   const HubDownloadOptions& options = {});

}  // namespace ldv::models::v1
