#include "tests/support/x_display.h"

#include <fstream>

#include <unistd.h>

#include <cstdlib>
#include <system_error>

// Xlib last: it defines macros that clash with other headers.
#include <X11/Xlib.h>

namespace ldv::test {
namespace {

using namespace std::chrono_literals;

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool display_number_taken(int number) {
  const std::string n = std::to_string(number);
  std::error_code ec;
  return std::filesystem::exists("/tmp/.X" + n + "-lock", ec) || std::filesystem::exists("/tmp/.X11-unix/X" + n, ec);
}

bool can_connect(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace

XDisplay::XDisplay() {
  for (const char* program : {"Xvfb", "openbox", "wmctrl"}) {
    if (!on_path(program)) {
      error_ = std::string(program) + " is not installed";
      return;
    }
  }
  char pattern[] = "/tmp/ldv-xdisplay-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error_ = "cannot create a scratch directory";
    return;
  }
  scratch_ = pattern;
  for (const char* dir : {"home", "config", "cache", "data", "runtime"}) std::filesystem::create_directories(scratch_ / dir);
  std::filesystem::permissions(scratch_ / "runtime", std::filesystem::perms::owner_all);

  // Display numbers are spread by process id so that test processes running side by side
  // rarely race for the same one; a lost race only costs a retry.
  const int base = 100 + static_cast<int>(::getpid() % 700);
  bool started = false;
  for (int attempt = 0; attempt < 40 && !started; ++attempt) {
    const int number = base + attempt;
    if (display_number_taken(number)) continue;
    started = start_server(number);
  }
  if (!started) {
    if (error_.empty()) error_ = "no free X display number";
    return;
  }

  try {
    window_manager_ = ChildProcess::start({"openbox"}, environment(), (scratch_ / "openbox.log").string());
  } catch (const std::exception& e) {
    error_ = e.what();
    return;
  }
  const bool managed = wait_until(
      [this] {
        if (!window_manager_.running()) return true;
        auto status = run_and_wait({"wmctrl", "-m"}, environment(), 5s);
        return status && *status == 0;
      },
      15s, 100ms);
  if (!managed || !window_manager_.running()) error_ = "openbox did not start on " + name_;
}

bool XDisplay::start_server(int number) {
  const std::string name = ":" + std::to_string(number);
  try {
    server_ = ChildProcess::start({"Xvfb", name, "-screen", "0",
                                   std::to_string(WIDTH) + "x" + std::to_string(HEIGHT) + "x24", "-noreset",
                                   "-nolisten", "tcp"},
                                  environment_with({}), (scratch_ / "xvfb.log").string());
  } catch (const std::exception& e) {
    error_ = e.what();
    return false;
  }
  // A server that lost the number to another one may still answer briefly through the other
  // server's socket: the lock file names the pid of the server that really owns the number.
  const auto owns_number = [&] {
    std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
    long pid = 0;
    return static_cast<bool>(lock >> pid) && pid == static_cast<long>(server_.pid());
  };
  const bool up = wait_until([&] { return !server_.running() || (can_connect(name) && owns_number()); }, 10s, 20ms);
  if (up && server_.running()) {
    name_ = name;
    error_.clear();
    return true;
  }
  server_.stop();  // lost the number to another server, or it hung
  error_ = "Xvfb did not start on " + name;
  return false;
}

XDisplay::~XDisplay() {
  window_manager_.stop();
  server_.stop();
  if (!scratch_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
}

std::vector<std::string> XDisplay::environment() const {
  return environment_with({"DISPLAY=" + name_, "HOME=" + (scratch_ / "home").string(),
                           "XDG_CONFIG_HOME=" + (scratch_ / "config").string(),
                           "XDG_CACHE_HOME=" + (scratch_ / "cache").string(),
                           "XDG_DATA_HOME=" + (scratch_ / "data").string(),
                           "XDG_RUNTIME_DIR=" + (scratch_ / "runtime").string()});
}

std::vector<std::string> XDisplay::environment_with(const std::vector<std::string>& overrides) const {
  std::vector<std::string> all = {"DISPLAY=" + name_, "HOME=" + (scratch_ / "home").string(),
                                  "XDG_CONFIG_HOME=" + (scratch_ / "config").string(),
                                  "XDG_CACHE_HOME=" + (scratch_ / "cache").string(),
                                  "XDG_DATA_HOME=" + (scratch_ / "data").string(),
                                  "XDG_RUNTIME_DIR=" + (scratch_ / "runtime").string()};
  all.insert(all.end(), overrides.begin(), overrides.end());
  return ldv::test::environment_with(all);
}

XDisplay& XDisplay::shared() {
  static XDisplay display;
  return display;
}

}  // namespace ldv::test
