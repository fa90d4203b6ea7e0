#pragma once
// ldv-record: headless recording into a project with the options of the recording screen
// (window, capture name, toggle key, start delay, gamepad index) plus a rate and a length, for
// scripted data collection and end-to-end tests. It runs record_dataset, the code the screen's
// worker runs, prints progress lines, and ends cleanly (dataset finalised) when its stop event
// is set, which the executable does on SIGINT and SIGTERM.
#include <ostream>
#include <string>
#include <vector>

#include "recorder/recording/record_dataset.h"

namespace ldv::recorder {

inline constexpr const char* RECORD_TOOL_NAME = "ldv-record";

// The exit status: 0 recorded (also when stopped early or cancelled during the start delay, and
// for --help / --list-windows), 1 failed, 2 bad arguments. `stop` is the stop event of the
// recording; the tool also sets it itself when --duration or --frames is reached.
int record_tool_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, StopEvent& stop,
                     const RecordingServices& services = {});

// A free dataset directory for a capture name: <project>/datasets/<slug>, then <slug>_2,
// <slug>_3, ... (slug with the fallback "capture").
std::filesystem::path unique_capture_dir(const std::filesystem::path& project_dir, const std::string& capture_name);

// The default capture name: the slug of the window label, "_" and the local time as
// YYYYmmdd_HHMMSS.
std::string default_capture_name(const std::string& window_label);

// "{message}" followed by "  caused by: {message}" lines for nested errors.
std::string error_chain_text(const std::exception& error);

}  // namespace ldv::recorder
