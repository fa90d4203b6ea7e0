// ldv_test_game: a tiny X11 "game" that recording and live-play tests run as a separate process.
//
//   ldv_test_game --log FILE [--title TEXT] [--display NAME] [--x N --y N] [--width N --height N]
//                 [--challenge SECONDS [--mode follow|memory|pulse] [--seed N]]
//
// Scene (client-area coordinates, exact colours in test_game_scene.h):
//   background   BACKGROUND_IDLE, or BACKGROUND_SPACE while Space is held
//   corner marks 16 x 16 squares: top-left red, top-right green, bottom-left blue, bottom-right white
//   player       a 32 x 32 PLAYER square, starting at the centre; W/A/S/D or the arrow keys move
//                it 4 pixels per frame while held
//   frame count  decimal text in the top strip (avoid it when checking pixels)
//   target       with --challenge SECONDS: a TARGET block filling the left or the right third,
//                moving to the other side after SECONDS (+-25 %, from --seed); the right answer is
//                to hold Left (a) while it is on the left and Right (d) while it is on the right
//                (--mode follow, the default)
//
// Challenge modes that need the player to remember (the scene keeps no trace of the keys in them:
// the player square stays put and the background stays BACKGROUND_IDLE):
//   memory  after a quiet gap of SECONDS (+-25 %), a cue bar (CUE_LEFT or CUE_RIGHT, the middle
//           band of the window) shows for CUE_SECONDS; the right answer is to hold that direction
//           key from the cue's start until HOLD_SECONDS after it has gone, and to hold neither
//           Left nor Right at any other time (holding both is always wrong)
//   pulse   a PULSE flash (the middle band) shows for PULSE_SECONDS every SECONDS (+-20 %); Space
//           must be tapped within PULSE_WINDOW_SECONDS of the flash's start. A frame is right when
//           Space is up outside every window, or, inside a window, once Space has gone down since
//           the flash began (held or already let go); each pulse answered that way is a hit
// The window has a fixed size and asks the window manager for the given position.
//
// Log: one line per event, flushed as written, each starting with the CLOCK_MONOTONIC time in
// seconds with 6 decimals:
//   <t> ready window=0x<id> width=<w> height=<h>        once the window is first drawn
//   <t> key_press keycode=<n> keysym=<name>             also key_release
//   <t> button_press button=<n> x=<x> y=<y>             also button_release (window coordinates)
//   <t> target side=<left|right>                        each time the target moves (follow only)
//   <t> cue side=<left|right>                           a memory cue appears; also "cue off" when
//                                                       it goes and "hold end" when the answer ends
//   <t> pulse                                           a pulse flash starts; "window end" when its
//                                                       answer window closes
//   <t> challenge frames=<n> correct=<n>                every 30 frames and at exit (challenge only):
//                                                       frames drawn since the first target, and how
//                                                       many had exactly the right direction key held
//                                                       (memory, pulse: right as described above;
//                                                       pulse adds " pulses=<n> hits=<n>")
//   <t> exit                                            on SIGTERM / SIGINT / window close
// Key repeats are logged exactly as the server delivers them (in memory and pulse, repeats come
// as presses without releases).
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/test_game/test_game_scene.h"

namespace {

using namespace ldv::test_game;

constexpr int FRAME_MS = 16;

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

struct Options {
  std::string title = "Ludovane Test Game";
  std::string log_path;
  std::string display;
  int x = DEFAULT_X, y = DEFAULT_Y, width = DEFAULT_WIDTH, height = DEFAULT_HEIGHT;
  double challenge = 0.0;  // seconds between target moves; 0: no target
  std::string mode = "follow";
  unsigned seed = 1;
};

void usage() {
  std::fprintf(stderr,
               "usage: ldv_test_game --log FILE [--title TEXT] [--display NAME] [--x N --y N] "
               "[--width N --height N] [--challenge SECONDS [--mode follow|memory|pulse] --seed N]\n");
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--title") options.title = value;
    else if (arg == "--log") options.log_path = value;
    else if (arg == "--display") options.display = value;
    else if (arg == "--x") options.x = std::atoi(value);
    else if (arg == "--y") options.y = std::atoi(value);
    else if (arg == "--width") options.width = std::atoi(value);
    else if (arg == "--height") options.height = std::atoi(value);
    else if (arg == "--challenge") options.challenge = std::atof(value);
    else if (arg == "--mode") options.mode = value;
    else if (arg == "--seed") options.seed = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    else return false;
  }
  if (options.mode != "follow" && options.mode != "memory" && options.mode != "pulse") return false;
  return !options.log_path.empty() && options.width > 2 * MARK_SIZE && options.height > 2 * MARK_SIZE;
}

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class EventLog {
 public:
  explicit EventLog(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {}
  ~EventLog() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool ok() const { return file_ != nullptr; }
  void line(const std::string& text) {
    std::fprintf(file_, "%.6f %s\n", monotonic_seconds(), text.c_str());
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
};

struct Held {
  bool up = false, down = false, left = false, right = false, space = false;
};

void set_held(Held& held, KeySym sym, bool down) {
  switch (sym) {
    case XK_w: case XK_W: case XK_Up: held.up = down; break;
    case XK_s: case XK_S: case XK_Down: held.down = down; break;
    case XK_a: case XK_A: case XK_Left: held.left = down; break;
    case XK_d: case XK_D: case XK_Right: held.right = down; break;
    case XK_space: held.space = down; break;
    default: break;
  }
}

std::string key_line(const char* kind, XKeyEvent& event) {
  const KeySym sym = XLookupKeysym(&event, 0);
  const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
  return std::string(kind) + " keycode=" + std::to_string(event.keycode) + " keysym=" + (name ? name : "none");
}

std::string button_line(const char* kind, const XButtonEvent& event) {
  return std::string(kind) + " button=" + std::to_string(event.button) + " x=" + std::to_string(event.x) +
         " y=" + std::to_string(event.y);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  EventLog log(options.log_path);
  if (!log.ok()) {
    std::fprintf(stderr, "ldv_test_game: cannot open log file %s\n", options.log_path.c_str());
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  Display* display = XOpenDisplay(options.display.empty() ? nullptr : options.display.c_str());
  if (display == nullptr) {
    std::fprintf(stderr, "ldv_test_game: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  // The server's key repeat sends a release before each repeated press, a frame or two apart; the
  // memory and pulse scores must not count those gaps as let go, so they see repeats as presses only.
  if (options.challenge > 0 && options.mode != "follow") XkbSetDetectableAutoRepeat(display, True, nullptr);
  const int width = options.width;
  const int height = options.height;
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BACKGROUND_IDLE;
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | ExposureMask |
                          StructureNotifyMask | FocusChangeMask;
  const Window window = XCreateWindow(display, RootWindow(display, screen), options.x, options.y, width, height, 0,
                                      CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask,
                                      &attributes);

  // Title for both the legacy and the EWMH (UTF-8) property, fixed size, requested position.
  XStoreName(display, window, options.title.c_str());
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(options.title.data()),
                  static_cast<int>(options.title.size()));
  XSizeHints* hints = XAllocSizeHints();
  hints->flags = USPosition | PPosition | PMinSize | PMaxSize;
  hints->x = options.x;
  hints->y = options.y;
  hints->min_width = hints->max_width = width;
  hints->min_height = hints->max_height = height;
  XSetWMNormalHints(display, window, hints);
  XFree(hints);
  XClassHint class_hint{const_cast<char*>("ldv_test_game"), const_cast<char*>("LdvTestGame")};
  XSetClassHint(display, window, &class_hint);
  XWMHints* wm_hints = XAllocWMHints();
  wm_hints->flags = InputHint;
  wm_hints->input = True;
  XSetWMHints(display, window, wm_hints);
  XFree(wm_hints);
  long pid = static_cast<long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &delete_window, 1);
  XMapWindow(display, window);

  // Drawn into a back buffer and copied in one request, so a grab never sees half a frame.
  const Pixmap buffer = XCreatePixmap(display, window, width, height, DefaultDepth(display, screen));
  const GC gc = XCreateGC(display, buffer, 0, nullptr);
  Held held;
  int player_x = (width - PLAYER_SIZE) / 2;
  int player_y = (height - PLAYER_SIZE) / 2;
  long frame = 0;
  bool exposed = false;
  // Challenge state: which side the target is on and when it moves next.
  bool target_left = (options.seed & 1) == 0;
  double next_move = 0.0;  // set when the window is first shown
  unsigned random_state = options.seed * 2654435761u + 1;
  auto next_period = [&] {
    random_state = random_state * 1664525u + 1013904223u;
    const double unit = static_cast<double>(random_state >> 8) / static_cast<double>(1u << 24);
    return options.challenge * (0.75 + 0.5 * unit);
  };
  auto next_unit = [&] {
    random_state = random_state * 1664525u + 1013904223u;
    return static_cast<double>(random_state >> 8) / static_cast<double>(1u << 24);
  };
  const bool follow = options.mode == "follow";
  const bool memory = options.mode == "memory";
  const bool pulse = options.mode == "pulse";
  // Memory: a quiet gap, then the cue, then the hold that outlasts it.
  enum class Phase { gap, cue, hold } phase = Phase::gap;
  double phase_end = 0.0;
  bool cue_left = false;
  // Pulse: the current flash, its answer window and whether Space went down inside it.
  double next_pulse = 0.0;
  double pulse_start = -1e9;
  bool in_window = false;
  bool answered = false;
  bool space_went_down = false;
  long pulses = 0;
  long hits = 0;
  bool challenge_started = false;
  long challenge_frames = 0;
  long challenge_correct = 0;
  auto challenge_line = [&] {
    std::string text =
        "challenge frames=" + std::to_string(challenge_frames) + " correct=" + std::to_string(challenge_correct);
    if (pulse) text += " pulses=" + std::to_string(pulses) + " hits=" + std::to_string(hits);
    return text;
  };

  auto fill = [&](unsigned long color, int x, int y, int w, int h) {
    XSetForeground(display, gc, color);
    XFillRectangle(display, buffer, gc, x, y, w, h);
  };

  const int fd = ConnectionNumber(display);
  bool running = true;
  while (running && !g_stop) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      switch (event.type) {
        case KeyPress:
          log.line(key_line("key_press", event.xkey));
          if (XLookupKeysym(&event.xkey, 0) == XK_space && !held.space) space_went_down = true;
          set_held(held, XLookupKeysym(&event.xkey, 0), true);
          break;
        case KeyRelease:
          log.line(key_line("key_release", event.xkey));
          set_held(held, XLookupKeysym(&event.xkey, 0), false);
          break;
        case ButtonPress: log.line(button_line("button_press", event.xbutton)); break;
        case ButtonRelease: log.line(button_line("button_release", event.xbutton)); break;
        case Expose: exposed = true; break;
        // Some window managers map the window without a first Expose reaching us (it can come
        // before the reparenting settles): being mapped is enough, the frame is drawn below.
        case MapNotify:
          if (event.xmap.window == window) exposed = true;
          break;
        case ClientMessage:
          if (static_cast<Atom>(event.xclient.data.l[0]) == delete_window) running = false;
          break;
        default: break;
      }
    }
    if (!running) break;

    // In the memory and pulse challenges the scene must not show what is held: the player stays
    // put and the background ignores Space.
    const bool keys_visible = options.challenge <= 0 || follow;
    if (keys_visible) {
      player_x += (held.right - held.left) * PLAYER_STEP;
      player_y += (held.down - held.up) * PLAYER_STEP;
    }
    if (player_x < 0) player_x = 0;
    if (player_y < 0) player_y = 0;
    if (player_x > width - PLAYER_SIZE) player_x = width - PLAYER_SIZE;
    if (player_y > height - PLAYER_SIZE) player_y = height - PLAYER_SIZE;

    fill(held.space && keys_visible ? BACKGROUND_SPACE : BACKGROUND_IDLE, 0, 0, width, height);
    fill(MARK_TOP_LEFT, 0, 0, MARK_SIZE, MARK_SIZE);
    fill(MARK_TOP_RIGHT, width - MARK_SIZE, 0, MARK_SIZE, MARK_SIZE);
    fill(MARK_BOTTOM_LEFT, 0, height - MARK_SIZE, MARK_SIZE, MARK_SIZE);
    fill(MARK_BOTTOM_RIGHT, width - MARK_SIZE, height - MARK_SIZE, MARK_SIZE, MARK_SIZE);
    if (options.challenge > 0 && challenge_started && memory) {
      const double now = monotonic_seconds();
      if (now >= phase_end) {
        switch (phase) {
          case Phase::gap:
            phase = Phase::cue;
            cue_left = next_unit() < 0.5;
            phase_end = now + CUE_SECONDS;
            log.line(std::string("cue side=") + (cue_left ? "left" : "right"));
            break;
          case Phase::cue:
            phase = Phase::hold;
            phase_end = now + HOLD_SECONDS;
            log.line("cue off");
            break;
          case Phase::hold:
            phase = Phase::gap;
            phase_end = now + next_period();
            log.line("hold end");
            break;
        }
      }
      if (phase == Phase::cue) fill(cue_left ? CUE_LEFT : CUE_RIGHT, 0, height / 3, width, height / 3);
      ++challenge_frames;
      bool correct = !held.left && !held.right;
      if (phase != Phase::gap) correct = cue_left ? (held.left && !held.right) : (held.right && !held.left);
      if (correct) ++challenge_correct;
      if (challenge_frames % 30 == 0) log.line(challenge_line());
    }
    if (options.challenge > 0 && challenge_started && pulse) {
      const double now = monotonic_seconds();
      // A press counts for the window it falls in; one from before the flash does not.
      if (in_window && space_went_down && !answered) {
        answered = true;
        ++hits;
      }
      space_went_down = false;
      if (in_window && now >= pulse_start + PULSE_WINDOW_SECONDS) {
        in_window = false;
        log.line("window end");
      }
      if (now >= next_pulse) {
        pulse_start = now;
        in_window = true;
        answered = false;
        ++pulses;
        next_pulse = now + options.challenge * (0.8 + 0.4 * next_unit());
        log.line("pulse");
      }
      if (now < pulse_start + PULSE_SECONDS) fill(PULSE, 0, height / 3, width, height / 3);
      ++challenge_frames;
      if (in_window ? answered : !held.space) ++challenge_correct;
      if (challenge_frames % 30 == 0) log.line(challenge_line());
    }
    if (options.challenge > 0 && challenge_started && follow) {
      const double now = monotonic_seconds();
      if (now >= next_move) {
        target_left = !target_left;
        next_move = now + next_period();
        log.line(std::string("target side=") + (target_left ? "left" : "right"));
      }
      fill(TARGET, target_left ? 0 : width - width / 3, MARK_SIZE, width / 3, height - 2 * MARK_SIZE);
      ++challenge_frames;
      const bool correct = target_left ? (held.left && !held.right) : (held.right && !held.left);
      if (correct) ++challenge_correct;
      if (challenge_frames % 30 == 0) log.line(challenge_line());
    }
    fill(PLAYER, player_x, player_y, PLAYER_SIZE, PLAYER_SIZE);
    XSetForeground(display, gc, TEXT);
    const std::string counter = std::to_string(frame);
    XDrawString(display, buffer, gc, MARK_SIZE + 4, TEXT_BASELINE, counter.c_str(), static_cast<int>(counter.size()));
    XCopyArea(display, buffer, window, gc, 0, 0, width, height, 0, 0);
    XSync(display, False);
    ++frame;

    static bool announced = false;
    if (!announced && !exposed && frame % 10 == 0) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
        exposed = true;
      } else if (frame % 100 == 0) {
        // A window manager that was still starting when the map request came can drop it, and
        // the window then never appears. Asking again is harmless once it is mapped.
        std::fprintf(stderr, "ldv_test_game: window not shown yet (map state %d), mapping it again\n",
                     attributes.map_state);
        XMapWindow(display, window);
      }
    }
    if (exposed) {
      exposed = false;
      if (!announced) {
        announced = true;
        char id[32];
        std::snprintf(id, sizeof id, "0x%08lx", static_cast<unsigned long>(window));
        log.line(std::string("ready window=") + id + " width=" + std::to_string(width) +
                 " height=" + std::to_string(height));
        if (options.challenge > 0) {
          challenge_started = true;
          next_move = 0.0;  // the first frame places the target and logs its side
          // Memory and pulse begin quietly, so the first cue or flash is not lost to start-up.
          if (memory) phase_end = monotonic_seconds() + next_period();
          if (pulse) next_pulse = monotonic_seconds() + options.challenge;
        }
      }
    }

    pollfd pfd{fd, POLLIN, 0};
    poll(&pfd, 1, FRAME_MS);
    if (pfd.revents & (POLLHUP | POLLERR)) break;
  }
  if (options.challenge > 0) log.line(challenge_line());
  log.line("exit");
  XFreeGC(display, gc);
  XFreePixmap(display, buffer);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return 0;
}
