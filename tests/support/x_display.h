#pragma once
// A private X display for tests: Xvfb on a free display number (1280x720, 24-bit) with openbox
// as an EWMH window manager, so `wmctrl` works against it. Nothing is exported into the test
// process's environment: pass `name()` to whatever needs the display, or `environment()` to
// child processes.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace ldv::test {

class XDisplay {
 public:
  static constexpr int WIDTH = 1280;
  static constexpr int HEIGHT = 720;

  // Starts the server and the window manager and waits until `wmctrl -m` answers. On failure
  // `ok()` is false and `error()` says why (tests skip with it).
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }  // ":N"
  // The current environment with DISPLAY and private HOME / XDG directories.
  std::vector<std::string> environment() const;
  // The same with "NAME=value" entries added or replaced.
  std::vector<std::string> environment_with(const std::vector<std::string>& overrides) const;
  // A scratch directory removed with the display.
  const std::filesystem::path& scratch_dir() const { return scratch_; }

  // One display per test process, started on first use and stopped at exit.
  static XDisplay& shared();

 private:
  bool start_server(int number);

  std::string name_;
  std::string error_;
  std::filesystem::path scratch_;
  ChildProcess server_;
  ChildProcess window_manager_;
};

}  // namespace ldv::test
