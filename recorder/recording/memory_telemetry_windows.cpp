#include <windows.h>
#include <psapi.h>

#include "recorder/recording/memory_telemetry.h"

namespace ldv::recorder {

std::optional<std::uint64_t> resident_set_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  // The kernel32 entry point: no psapi import library needed.
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return std::nullopt;
  return static_cast<std::uint64_t>(counters.WorkingSetSize);
}

std::optional<std::uint64_t> heap_in_use_bytes() { return std::nullopt; }

}  // namespace ldv::recorder
