#include <mach/mach.h>
#include <malloc/malloc.h>

#include "recorder/recording/memory_telemetry.h"

namespace ldv::recorder {

std::optional<std::uint64_t> resident_set_bytes() {
  mach_task_basic_info_data_t info{};
  mach_msg_type_number_t count = MACH_TASK_BASIC_INFO_COUNT;
  if (task_info(mach_task_self(), MACH_TASK_BASIC_INFO, reinterpret_cast<task_info_t>(&info), &count) != KERN_SUCCESS) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.resident_size);
}

std::optional<std::uint64_t> heap_in_use_bytes() {
  malloc_statistics_t stats{};
  malloc_zone_statistics(nullptr, &stats);  // all zones
  return static_cast<std::uint64_t>(stats.size_in_use);
}

}  // namespace ldv::recorder
