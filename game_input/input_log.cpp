#include "game_input/input_log.h"

#include <iostream>
#include <mutex>
#include <string>

namespace ldv::input {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& current_sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

void log_warning(std::string_view logger, std::string_view message) {
  LogSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  if (sink) {
    sink(logger, message);
    return;
  }
  std::cerr << "[" << logger << "] WARNING: " << message << std::endl;
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  LogSink previous = std::move(current_sink());
  current_sink() = std::move(sink);
  return previous;
}

}  // namespace ldv::input
