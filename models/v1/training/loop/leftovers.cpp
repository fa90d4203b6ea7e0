#include "models/v1/training/loop/leftovers.h"

#include <system_error>
#include <vector>

#include "common/fs.h"
#include "models/io/atomic_file.h"

namespace fs = std::filesystem;

namespace ldv::models::v1 {

void remove_dead_checkpoint_leftovers(const fs::path& checkpoint_dir, const StatusCallback& status) {
  std::error_code ec;
  fs::directory_iterator it(checkpoint_dir, ec);
  if (ec) return;  // no directory yet (or unreadable): nothing of ours to clear

  // Collected first: removing while iterating may skip entries.
  std::vector<fs::path> dead;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    const auto stamp = io::temp_file_stamp(path.filename().string());
    if (stamp && io::left_by_gone_writer(path, *stamp)) dead.push_back(path);
  }
  for (const fs::path& path : dead) {
    std::error_code remove_ec;
    if (fs::remove(path, remove_ec)) {
      emit_status("[checkpoint] removed leftover of an interrupted write: " + path_text(path.filename()), status);
    }
  }
}

}  // namespace ldv::models::v1
