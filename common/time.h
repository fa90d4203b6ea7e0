#pragma once
// Wall-clock text forms and the one monotonic clock every input and frame time uses.
#include <chrono>
#include <string>

namespace ldv {

// Now in ISO 8601 UTC with microseconds and "+00:00" (2024-05-01T09:30:12.345678+00:00);
// the fraction is left out when the microseconds are exactly zero.
std::string utc_now_iso();
std::string format_utc_iso(std::chrono::system_clock::time_point when);
// Now in UTC without fraction, suffixed "Z" (2024-05-01T09:30:12Z).
std::string utc_timestamp();
std::string format_utc_timestamp(std::chrono::system_clock::time_point when);

// Seconds as double on the process's monotonic high-resolution clock. Only differences matter.
double perf_counter();

}  // namespace ldv
