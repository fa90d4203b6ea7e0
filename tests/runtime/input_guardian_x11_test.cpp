// The input guardian lets go of what a live session held in the X server when the session's
// process dies without doing so, and stays out of the way when the session ends in order.
// Sessions here are forked children of the test; the test makes itself their subreaper so that
// it can collect the guardian's exit status once the session is gone.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "runtime/guardian/input_guardian.h"
#include "tests/support/x_display.h"
#include "tests/support/x_input.h"

// Xlib last.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace ldv::runtime {
namespace {

using namespace std::chrono_literals;

enum class Ending { Killed, ExitsWithoutBye, Closes };

struct Case {
  const char* name;
  bool press;           // the session presses "d" and the left button and tells the guardian
  bool release_itself;  // ... and lets go of them itself before it ends
  Ending ending;
  bool held_afterwards;
};

// Reads one int the session reports, or nothing when it does not within 10 s.
std::optional<int> read_report(int fd) {
  int value = 0;
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got < sizeof value) {
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() >= deadline || ::poll(&p, 1, 100) < 0) return std::nullopt;
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return value;
}

void report(int fd, int value) { (void)!::write(fd, &value, sizeof value); }

// The session: never returns. Reports the guardian's pid, and for Ending::Closes what close()
// gave (-1 for nothing).
[[noreturn]] void run_session(const std::string& display_name, const Case& c, int report_fd) {
  ::setenv("DISPLAY", display_name.c_str(), 1);
  auto guardian = InputGuardian::start(LDV_INPUT_GUARDIAN_PATH);
  if (!guardian->active()) ::_exit(3);
  test::XInput input(display_name);
  if (c.press) {
    input.key("d", true);
    guardian->note_key(XK_d, true);
    input.button(1, true);
    guardian->note_button("left", true);
  }
  if (c.release_itself) {
    input.key("d", false);
    guardian->note_key(XK_d, false);
    input.button(1, false);
    guardian->note_button("left", false);
  }
  report(report_fd, guardian->pid());
  switch (c.ending) {
    case Ending::Killed:
      for (;;) ::pause();
    case Ending::ExitsWithoutBye:
      ::_exit(0);  // no destructor: the guardian hears nothing but the end of its input
    case Ending::Closes:
      report(report_fd, guardian->close().value_or(-1));
      ::_exit(0);
  }
  ::_exit(4);
}

struct Subreaper {
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// The exit status of an orphaned guardian (re-parented to us), or nothing within 10 s.
std::optional<int> wait_for_orphan(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

class HeldState {
 public:
  explicit HeldState(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~HeldState() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  bool key_down(KeySym sym) {
    char keymap[32] = {};
    XQueryKeymap(display_, keymap);
    const KeyCode code = XKeysymToKeycode(display_, sym);
    return (keymap[code / 8] >> (code % 8)) & 1;
  }
  bool left_button_down() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return (mask & Button1Mask) != 0;
  }

 private:
  Display* display_;
};

TEST(InputGuardian, ReleasesWhatADeadSessionHeldAndNothingElse) {
  test::XDisplay& display = test::XDisplay::shared();
  if (!display.ok()) GTEST_SKIP() << "no test X display: " << display.error();
  HeldState state(display.name());
  ASSERT_TRUE(state.ok());
  Subreaper subreaper;

  const Case cases[] = {
      {"killed while holding a key and a button", true, false, Ending::Killed, false},
      {"exits without a word while holding nothing", false, false, Ending::ExitsWithoutBye, false},
      {"exits without a word after letting go", true, true, Ending::ExitsWithoutBye, false},
      {"closes after letting go", true, true, Ending::Closes, false},
      // "bye" is the session's word that it let go: the guardian touches nothing. This also
      // shows the X server keeps XTest presses of a client that is gone.
      {"closes while still holding", true, false, Ending::Closes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t session = ::fork();
    ASSERT_GE(session, 0);
    if (session == 0) {
      ::close(fds[0]);
      run_session(display.name(), c, fds[1]);
    }
    ::close(fds[1]);
    const std::optional<int> guardian = read_report(fds[0]);
    ASSERT_TRUE(guardian.has_value()) << "the session did not start a guardian";
    EXPECT_EQ(state.key_down(XK_d), c.press && !c.release_itself);
    EXPECT_EQ(state.left_button_down(), c.press && !c.release_itself);

    if (c.ending == Ending::Killed) ::kill(session, SIGKILL);
    std::optional<int> guardian_status;
    if (c.ending == Ending::Closes) guardian_status = read_report(fds[0]);
    int session_status = 0;
    ASSERT_EQ(::waitpid(session, &session_status, 0), session);
    ::close(fds[0]);
    if (c.ending != Ending::Closes) guardian_status = wait_for_orphan(*guardian);
    EXPECT_EQ(guardian_status, std::optional<int>(0));

    EXPECT_EQ(state.key_down(XK_d), c.held_afterwards);
    EXPECT_EQ(state.left_button_down(), c.held_afterwards);
    if (c.held_afterwards) {
      test::XInput input(display.name());
      input.key("d", false);
      input.button(1, false);
    }
  }
}

}  // namespace
}  // namespace ldv::runtime
