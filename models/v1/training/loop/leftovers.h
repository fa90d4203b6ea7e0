#pragma once
// A killed training run can leave half-written checkpoint files behind; later runs clear them.
#include <filesystem>

#include "models/v1/training/loop/status.h"

namespace ldv::models::v1 {

// Removes temporary checkpoint files in `checkpoint_dir` whose writer process is gone. Files of a
// live process and every finished file stay. A missing directory is fine.
void remove_dead_checkpoint_leftovers(const std::filesystem::path& checkpoint_dir, const StatusCallback& status = {});

}  // namespace ldv::models::v1
