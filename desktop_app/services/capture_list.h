#pragma once
// The recorded datasets ("captures") that the recording and training screens list.
#include <filesystem>
#include <string>
#include <vector>

namespace ldv::projects {
struct Project;
}

namespace ldv::services {

struct CaptureInfo {
  std::filesystem::path path;  // the dataset directory
  std::string name;            // the directory name
  long long frames = 0;        // kept samples after quality selection, else the recorded frames
  double duration = 0.0;       // seconds from recording start to the last frame
  bool has_features = false;   // features.pt or shards/manifest.json present
  std::string modified;        // last change of metadata.json, local time, "YYYY-MM-DD HH:MM"
};

// Frame count and duration read from a metadata.json without parsing it as JSON: the recorder
// writes one member per line, so counting "frame_id" lines and taking the last "ts" line is
// enough and stays fast for long recordings. Unreadable file or a bad "ts" value: 0 and 0.
struct MetadataSummary {
  long long frames = 0;
  double duration = 0.0;
};
MetadataSummary scan_metadata_summary(const std::filesystem::path& metadata_path);

// The datasets of a project (its datasets/ directory), or of CAPTURES_DIR when `project` is
// null. The directory is created when missing; entries come sorted by lower-cased name and
// only directories holding a metadata.json are listed. One unreadable dataset never fails the
// scan: its numbers count as zero. A directory that cannot be created or read gives no entries.
std::vector<CaptureInfo> scan_captures(const projects::Project* project);
std::vector<CaptureInfo> scan_captures_in(const std::filesystem::path& datasets_dir);

}  // namespace ldv::services
