#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "game_input/hook/x11_connection_x11.h"

namespace ldv::input::x11 {
namespace {

thread_local int t_last_error_code = 0;

// Xlib's handlers are process-wide. Errors on our own connections are ours; anything else goes
// to whatever handler was installed before us, so other Xlib users keep their behaviour.
std::recursive_mutex g_connections_mutex;  // re-entered by handlers during XCloseDisplay
std::unordered_set<Display*> g_connections;
XErrorHandler g_previous_error_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;

bool is_ours(Display* display) {
  std::lock_guard lock(g_connections_mutex);
  return g_connections.count(display) > 0;
}

int on_x_error(Display* display, XErrorEvent* event) {
  if (is_ours(display)) {
    // Reported to the ErrorTrap of the thread that caused it; outside a trap the request
    // simply had no effect.
    t_last_error_code = event->error_code;
    return 0;
  }
  return g_previous_error_handler ? g_previous_error_handler(display, event) : 0;
}

int on_io_error(Display* display) {
  // Our connections are marked dead by their exit handler; nothing to print.
  if (is_ours(display)) return 0;
  return g_previous_io_handler ? g_previous_io_handler(display) : 0;
}

void on_io_exit(Display*, void* user_data) {
  static_cast<std::atomic<bool>*>(user_data)->store(true);
}

}  // namespace

void init_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    g_previous_error_handler = XSetErrorHandler(on_x_error);
    g_previous_io_handler = XSetIOErrorHandler(on_io_error);
  });
}

std::string display_label(const std::string& name) {
  std::string shown = name;
  if (shown.empty()) {
    const char* env = std::getenv("DISPLAY");
    shown = env ? env : "";
  }
  return "'" + shown + "'";
}

std::unique_ptr<Connection> Connection::open(const std::string& name) {
  init_xlib();
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return nullptr;
  auto dead = std::make_shared<std::atomic<bool>>(false);
  XSetIOErrorExitHandler(display, on_io_exit, dead.get());
  {
    std::lock_guard lock(g_connections_mutex);
    g_connections.insert(display);
  }
  return std::unique_ptr<Connection>(new Connection(display, std::move(dead)));
}

Connection::Connection(Display* display, std::shared_ptr<std::atomic<bool>> dead)
    : display_(display), dead_(std::move(dead)) {}

Connection::~Connection() {
  if (!display_) return;
  // Still ours while it closes (errors of a lost server), and not reusable by another open
  // before it leaves the set.
  std::lock_guard lock(g_connections_mutex);
  XCloseDisplay(display_);
  g_connections.erase(display_);
}

ErrorTrap::ErrorTrap() : saved_code_(t_last_error_code) {
  t_last_error_code = 0;
}

ErrorTrap::~ErrorTrap() {
  t_last_error_code = saved_code_;
}

bool ErrorTrap::failed(Display* display) {
  XSync(display, False);
  return t_last_error_code != 0;
}

int ErrorTrap::error_code() const { return t_last_error_code; }

}  // namespace ldv::input::x11
