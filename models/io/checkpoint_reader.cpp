#include "models/io/checkpoint_reader.h"

#include <system_error>

#include "common/fs.h"
#include "models/io/archive.h"

namespace fs = std::filesystem;

namespace ldv::models::io {

ArchiveValue safe_load_checkpoint(const fs::path& path, c10::Device device) {
  ArchiveValue value;
  try {
    value = load_archive(path);
  } catch (const UntrustedArchiveError& e) {
    throw UnsafeCheckpointError("Checkpoint at " + path_text(path) + " contains untrusted pickle opcodes (" +
                                e.detail() + ") and cannot be loaded safely; re-export it from a recent trusted source.");
  }
  return device.is_cpu() ? value : to_device(value, device);
}

fs::path validate_trust(const fs::path& path, const std::vector<TrustRoot>& trust_roots) {
  const fs::path resolved = resolve_path(path);
  std::error_code ec;
  if (!fs::is_regular_file(resolved, ec)) {
    throw FileNotFoundError("Checkpoint file not found: " + path_text(resolved));
  }
  for (const auto& root : trust_roots) {
    const fs::path resolved_root = fs::canonical(fs::absolute(root, ec), ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (resolved == resolved_root || is_strictly_inside(resolved, resolved_root)) return resolved;
  }
  throw UnsafeCheckpointError("Refusing to load checkpoint from untrusted location: " + path_text(path));
}

ArchiveValue trusted_load_checkpoint(const fs::path& path, const std::vector<TrustRoot>& trust_roots,
                                     c10::Device device, bool /*allow_complete_load*/) {
  validate_trust(path, trust_roots);
  return safe_load_checkpoint(path, device);
}

ArchiveDict load_checkpoint_payload(const fs::path& path, c10::Device device,
                                    const std::optional<std::vector<TrustRoot>>& trust_roots, bool complete_load) {
  ArchiveValue payload;
  if (complete_load) {
    if (!trust_roots || trust_roots->empty()) {
      throw UnsafeCheckpointError("allow_unsafe=True requires trust_roots to be supplied");
    }
    payload = trusted_load_checkpoint(path, *trust_roots, device, true);
  } else {
    payload = safe_load_checkpoint(path, device);
  }
  const std::string shown = path_text(path);
  if (!payload.is_dict()) throw ValueError("Expected checkpoint " + shown + " to contain a dict payload.");
  ArchiveDict& dict = payload.as_dict();
  if (!dict.contains("model_state")) throw ValueError("Checkpoint " + shown + " does not contain 'model_state'.");
  const ArchiveValue* config = dict.find("config");
  if (!config || !config->is_dict()) throw ValueError("Checkpoint " + shown + " does not contain a training config.");
  return std::move(dict);
}

}  // namespace ldv::models::io
