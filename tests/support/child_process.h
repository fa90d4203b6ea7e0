#pragma once
// Child processes for tests (X server, window manager, test game): started with a fixed
// argument vector and an explicit environment, stopped with SIGTERM and, if needed, SIGKILL.
// A child also receives SIGTERM when the test process dies. Linux only.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ldv::test {

// The current environment with "NAME=value" entries added or replaced.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (searched on PATH when it has no '/'). Standard output and error go to
  // `output_path` (appended) or /dev/null. Throws std::runtime_error when the program is not
  // found or cannot be forked; a failing exec shows as exit status 127.
  static ChildProcess start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                            const std::string& output_path = {});

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit; the exit status, minus the signal number, or nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`. Safe to call more than once.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to completion (killed after `timeout`); the exit status or nothing.
std::optional<int> run_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                std::chrono::milliseconds timeout);

// Polls `condition` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(20));

}  // namespace ldv::test
