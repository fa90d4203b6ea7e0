#pragma once
// libcurl's process-wide set-up, done once for every part of the program that talks HTTP. The
// set-up itself is not thread-safe, so one flag must guard it for all callers, not one per caller.
// Header only: included by code that links libcurl (common itself does not).
#include <curl/curl.h>

#include <mutex>

namespace ldv {

inline void curl_global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace ldv
