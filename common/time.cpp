#include "common/time.h"

#include <cstdio>
#include <ctime>

namespace ldv {
namespace {

std::tm utc_parts(std::chrono::system_clock::time_point when, long long& micros) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<microseconds>(when.time_since_epoch()).count();
  long long secs = since_epoch / 1000000;
  micros = since_epoch % 1000000;
  if (micros < 0) { micros += 1000000; secs -= 1; }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &t);
#else
  gmtime_r(&t, &parts);
#endif
  return parts;
}

}  // namespace

std::string format_utc_iso(std::chrono::system_clock::time_point when) {
  long long micros = 0;
  const std::tm p = utc_parts(when, micros);
  char buf[64];
  if (micros) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", p.tm_year + 1900, p.tm_mon + 1,
                  p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec, micros);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", p.tm_year + 1900, p.tm_mon + 1,
                  p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
  }
  return buf;
}

std::string utc_now_iso() { return format_utc_iso(std::chrono::system_clock::now()); }

std::string format_utc_timestamp(std::chrono::system_clock::time_point when) {
  long long micros = 0;
  const std::tm p = utc_parts(when, micros);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday,
                p.tm_hour, p.tm_min, p.tm_sec);
  return buf;
}

std::string utc_timestamp() { return format_utc_timestamp(std::chrono::system_clock::now()); }

double perf_counter() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace ldv
