// ldv-input-guardian: started beside a live session with a pipe on its standard input (see
// runtime/guardian/input_guardian.h for the line format). When the input ends without "bye" the
// session's process is gone, and the keys and mouse buttons it still held are released here:
// XTest presses stay in the X server after the client that made them has died.
//
// End of input is the whole death signal. PR_SET_PDEATHSIG is not used: it fires when the
// spawning *thread* ends, and sessions run on worker threads.
//
// The virtual gamepad needs nothing: it is a uinput device, and the kernel destroys it, with its
// pressed buttons, when the dead process's file descriptor closes.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "game_input/hook/x11_record_listener.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

struct Held {
  std::set<std::int64_t> keysyms;
  std::set<int> buttons;
  bool empty() const { return keysyms.empty() && buttons.empty(); }
};

// One line of the session's; anything unreadable is ignored (a later line may still be good).
// Returns false on "bye".
bool apply_line(const std::string& line, Held& held) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "bye") return false;
  if (word == "clear") {
    held = Held{};
    return true;
  }
  std::string what;
  int down = -1;
  if (!(in >> what >> down) || (down != 0 && down != 1)) return true;
  if (word == "key") {
    std::int64_t keysym = 0;
    try {
      keysym = std::stoll(what);
    } catch (...) {
      return true;
    }
    if (down) held.keysyms.insert(keysym);
    else held.keysyms.erase(keysym);
  } else if (word == "button") {
    const auto number = ldv::input::x11::button_number(what);
    if (!number) return true;
    if (down) held.buttons.insert(*number);
    else held.buttons.erase(*number);
  }
  return true;
}

// Releases every key code that is down and carries a held keysym (the session may have pressed
// a keysym through a key code it mapped for the purpose), then every held button.
bool release(const Held& held) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "ldv-input-guardian: cannot open the X display to release held input.\n");
    return false;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "ldv-input-guardian: the X display has no XTEST extension.\n");
    XCloseDisplay(display);
    return false;
  }
  if (!held.keysyms.empty()) {
    char keymap[32] = {};
    XQueryKeymap(display, keymap);
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    for (int code = min_code; syms && code <= max_code; ++code) {
      if (!(keymap[code / 8] & (1 << (code % 8)))) continue;
      for (int i = 0; i < per_code; ++i) {
        const KeySym sym = syms[(code - min_code) * per_code + i];
        if (sym != NoSymbol && held.keysyms.count(static_cast<std::int64_t>(sym))) {
          XTestFakeKeyEvent(display, static_cast<unsigned>(code), False, CurrentTime);
          break;
        }
      }
    }
    if (syms) XFree(syms);
  }
  for (int button : held.buttons) XTestFakeButtonEvent(display, static_cast<unsigned>(button), False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string arg = argv[1];
    if (arg == "-h" || arg == "--help") {
      std::cout << "usage: ldv-input-guardian < PIPE\n\n"
                   "Started by a live session (the app's or ldv-play's), never by hand: reads what the session\n"
                   "holds, one line per change (\"key VK 1|0\", \"button NAME 1|0\", \"clear\", \"bye\"), and when\n"
                   "its input ends without \"bye\" releases every key and mouse button still held.\n";
      return 0;
    }
    std::cerr << "ldv-input-guardian: error: unrecognized arguments: " << arg << "\n";
    return 2;
  }
  // Outlive whatever ends the session: a hang-up or Ctrl+C meant for it must not stop us first.
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  std::ios::sync_with_stdio(false);
  Held held;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!apply_line(line, held)) return 0;  // "bye": the session let go itself
  }
  if (held.empty()) return 0;
  return release(held) ? 0 : 1;
}
