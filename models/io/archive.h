#pragma once
// PyTorch serialisation archives (.pt): the zip container Python's torch.save writes, holding
// archive/data.pkl (a pickle of the object tree), archive/data/<key> (raw tensor storages) and
// archive/version.
//
// Reading never runs anything named in a file: the pickle is decoded by a restricted reader that
// knows only plain data (dict, collections.OrderedDict, list, tuple, str, int, float, bool, None)
// and tensors rebuilt by torch._utils._rebuild_tensor_v2 from torch.<Type>Storage storages.
// Writing emits exactly that set, so every file written here opens with Python's torch.load,
// including its weights-only mode.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "models/io/archive_value.h"

namespace ldv::models::io {

// The pickle names a global or uses an instruction outside the plain-data set. The message names
// the offending global or instruction. Every other decoding failure (truncation, bad offsets,
// missing storages, sizes that do not fit) is a plain ValueError.
class UntrustedArchiveError : public ValueError {
 public:
  // `detail` names what was refused ("global 'builtins.eval' is not allowed"); `source` names the
  // file when known and is prefixed to the message.
  explicit UntrustedArchiveError(const std::string& detail, const std::string& source = {})
      : ValueError(source.empty() ? detail : "Refused archive " + source + ": " + detail), detail_(detail) {}
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// Bounds a reader enforces before allocating anything.
inline constexpr std::size_t MAX_PICKLE_BYTES = std::size_t{64} << 20;
inline constexpr int MAX_NESTING_DEPTH = 200;
inline constexpr int MAX_TENSOR_DIMS = 64;

// Writes the tree atomically: ".{name}.{nanoseconds}.tmp" in the target's directory (created when
// missing), then a rename over the target; on failure the temporary file is removed and the target
// is untouched. Tensors are written contiguous, detached, from the CPU; TypeError for element types
// without a storage class (complex, quantized) and for undefined tensors.
void save_archive(const std::filesystem::path& path, const ArchiveValue& value);
std::string archive_to_bytes(const ArchiveValue& value);

// Reads a whole archive; tensors are on the CPU. FileNotFoundError for a missing file,
// UntrustedArchiveError for disallowed content, ValueError for a damaged archive.
ArchiveValue load_archive(const std::filesystem::path& path);
ArchiveValue archive_from_bytes(std::string_view bytes);

}  // namespace ldv::models::io
