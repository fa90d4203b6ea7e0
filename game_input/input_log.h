#pragma once
// The input module's warnings ("game_input.controllers", "game_input.hook", ...). They go to
// standard error as "[logger] WARNING: message" unless a sink is installed (tests, the app).
#include <functional>
#include <string_view>

namespace ldv::input {

using LogSink = std::function<void(std::string_view logger, std::string_view message)>;

void log_warning(std::string_view logger, std::string_view message);

// Installs `sink` (an empty one restores standard error); gives the previous sink back.
LogSink set_log_sink(LogSink sink);

}  // namespace ldv::input
