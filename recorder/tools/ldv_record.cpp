// ldv-record: headless dataset recording (see recorder/recording/record_tool.h). SIGINT and
// SIGTERM end the recording after the current frame with the dataset finalised; a second signal
// ends the process at once.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "recorder/recording/record_tool.h"

namespace {

ldv::recorder::StopEvent stop_requested{false};

extern "C" void request_stop(int) { stop_requested.store(true); }

void install_stop_handlers() {
#if defined(_WIN32)
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
#else
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;  // the second signal takes its default course
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  static_assert(ldv::recorder::StopEvent::is_always_lock_free, "the signal handler needs a lock-free flag");
  install_stop_handlers();
  const std::vector<std::string> args(argv + 1, argv + argc);
  return ldv::recorder::record_tool_main(args, std::cout, std::cerr, stop_requested);
}
