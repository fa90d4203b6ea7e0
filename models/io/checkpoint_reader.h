#pragma once
// The two doors through which every checkpoint and model bundle is read. Checkpoints reach a
// project from its own training, from imported packages and from files the user picks, so both
// doors only decode data (see archive.h): nothing named in a file is ever run.
//
// - safe load: any file; the archive may hold plain data and tensors only.
// - trusted load: only files inside a trust root (the current project), used to resume training.
//   Everything this program writes into a training checkpoint, optimizer and schedule state
//   included, is plain data, so the complete load decodes the same set as the safe load; the
//   trust check is what it adds.
#include <filesystem>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "models/io/archive_value.h"

namespace ldv::models::io {

// Every refusal of this layer: untrusted content or an untrusted location.
class UnsafeCheckpointError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A directory whose files (at any depth, after resolving links) are trusted.
using TrustRoot = std::filesystem::path;

// Decodes the archive with its tensors on `device`. UnsafeCheckpointError "Checkpoint at {path}
// contains untrusted pickle opcodes (...) ...; re-export it from a recent trusted source." when the
// archive references anything outside the plain-data set; other read failures (missing file,
// damaged archive) propagate unchanged.
ArchiveValue safe_load_checkpoint(const std::filesystem::path& path, c10::Device device = c10::kCPU);

// The trust check: gives the file's canonical path when it equals a trust root or lies below one.
// FileNotFoundError (naming the resolved path) when it does not exist or is not a regular file;
// UnsafeCheckpointError "Refusing to load checkpoint from untrusted location: {path}" otherwise.
// Roots that cannot be resolved are skipped.
std::filesystem::path validate_trust(const std::filesystem::path& path, const std::vector<TrustRoot>& trust_roots);

// Checks the trust, then decodes like safe_load_checkpoint.
ArchiveValue trusted_load_checkpoint(const std::filesystem::path& path, const std::vector<TrustRoot>& trust_roots,
                                     c10::Device device = c10::kCPU, bool allow_complete_load = false);

// Reads a saved model (bundle or training checkpoint): the safe load, or the trusted complete load
// when `complete_load` is set (UnsafeCheckpointError "allow_unsafe=True requires trust_roots to be
// supplied" without trust roots). Then checks the payload (ValueError): a dict, holding
// 'model_state' and a dict 'config'.
ArchiveDict load_checkpoint_payload(const std::filesystem::path& path, c10::Device device = c10::kCPU,
                                    const std::optional<std::vector<TrustRoot>>& trust_roots = std::nullopt,
                                    bool complete_load = false);

}  // namespace ldv::models::io
