#pragma once
// Running a helper command (wmctrl, screencapture) with a fixed argument vector: no shell is
// involved, so window titles or paths can never be read as shell syntax. POSIX only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ldv::recorder {

struct CommandResult {
  int exit_code = 0;  // the exit status, or minus the signal number when killed by a signal
  std::string standard_output;
  std::string standard_error;
};

// The full path of an executable found on the search path (PATH), or nothing.
std::optional<std::string> find_executable(std::string_view name);

// The current environment with the given "NAME=value" entries added or replaced.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

// Runs `program` (a path) with `argv` (argv[0] included), standard input from /dev/null, and
// collects both output streams. `environment` replaces the process environment when given.
// RuntimeError with the system's reason when the program cannot be started.
CommandResult run_command(const std::string& program, const std::vector<std::string>& argv,
                          const std::optional<std::vector<std::string>>& environment = std::nullopt);

}  // namespace ldv::recorder
