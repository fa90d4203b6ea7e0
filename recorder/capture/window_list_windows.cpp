// Windows window list: top-level windows with a title, measured by their client area in
// physical pixels (the process declares DPI awareness first, so coordinates match the grabber).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <dwmapi.h>

#include <cstdint>
#include <exception>
#include <string>

#include "common/errors.h"
#include "common/text.h"
#include "recorder/capture/platform.h"

namespace ldv::recorder::platform {
namespace {

constexpr DWORD ATTRIBUTE_EXTENDED_FRAME_BOUNDS = 9;  // DWMWA_EXTENDED_FRAME_BOUNDS
constexpr DWORD ATTRIBUTE_CLOAKED = 14;               // DWMWA_CLOAKED

// A function of a system library, or nullptr (GetProcAddress's generic type is converted through
// void (*)() so the compiler accepts the cast).
template <typename Function>
Function system_function(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Per-monitor-v2 awareness where the system has it, then the older forms; every failure is
// ignored (the declaration only makes coordinates better, never worse).
void declare_dpi_awareness() {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  using SetAwareness = HRESULT(WINAPI*)(int);
  using SetAware = BOOL(WINAPI*)();
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (auto set_context = system_function<SetContext>(user32, "SetProcessDpiAwarenessContext")) {
    if (set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return;
  }
  if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
    auto set_awareness = system_function<SetAwareness>(shcore, "SetProcessDpiAwareness");
    const bool done = set_awareness != nullptr && set_awareness(2) == 0;
    FreeLibrary(shcore);
    if (done) return;
  }
  if (auto set_aware = system_function<SetAware>(user32, "SetProcessDPIAware")) set_aware();
}

std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

bool is_empty(const RECT& r) { return r.right - r.left <= 0 || r.bottom - r.top <= 0; }

bool window_bounds(HWND hwnd, RECT& out) {
  RECT client{};
  if (GetClientRect(hwnd, &client)) {
    POINT top_left{client.left, client.top};
    POINT bottom_right{client.right, client.bottom};
    if (ClientToScreen(hwnd, &top_left) && ClientToScreen(hwnd, &bottom_right)) {
      out = {top_left.x, top_left.y, bottom_right.x, bottom_right.y};
      if (!is_empty(out)) return true;
    }
  }
  RECT frame{};
  if (DwmGetWindowAttribute(hwnd, ATTRIBUTE_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame) == S_OK && !is_empty(frame)) {
    out = frame;
    return true;
  }
  RECT outer{};
  if (GetWindowRect(hwnd, &outer) && !is_empty(outer)) {
    out = outer;
    return true;
  }
  return false;
}

struct Enumeration {
  bool include_hidden = false;
  std::vector<WindowInfo> windows;
  std::exception_ptr error;
};

void add_window(HWND hwnd, Enumeration& state) {
  DWORD cloaked = 0;
  const bool is_cloaked =
      DwmGetWindowAttribute(hwnd, ATTRIBUTE_CLOAKED, &cloaked, sizeof cloaked) == S_OK && cloaked != 0;
  const bool minimized = IsIconic(hwnd) != FALSE;
  const bool visible = IsWindowVisible(hwnd) != FALSE && !is_cloaked;
  if (!state.include_hidden && (!visible || minimized)) return;

  const int length = GetWindowTextLengthW(hwnd);
  if (length <= 0) return;
  std::wstring buffer(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(hwnd, buffer.data(), length + 1);
  buffer.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  const std::string title = trim(to_utf8(buffer));
  if (title.empty()) return;

  RECT rect{};
  if (!window_bounds(hwnd, rect)) return;

  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);

  WindowInfo window;
  window.id = std::to_string(reinterpret_cast<std::uintptr_t>(hwnd));
  window.title = title;
  window.app_name = "Window";
  window.bounds = {static_cast<int>(rect.left), static_cast<int>(rect.top), static_cast<int>(rect.right - rect.left),
                   static_cast<int>(rect.bottom - rect.top)};
  window.backend = "win32-client";
  window.is_visible = visible;
  window.is_minimized = minimized;
  if (pid != 0) window.pid = static_cast<long long>(pid);
  state.windows.push_back(std::move(window));
}

BOOL CALLBACK on_window(HWND hwnd, LPARAM parameter) {
  auto& state = *reinterpret_cast<Enumeration*>(parameter);
  try {
    add_window(hwnd, state);
    return TRUE;
  } catch (...) {
    state.error = std::current_exception();
    return FALSE;  // stops the enumeration
  }
}

}  // namespace

std::vector<WindowInfo> list_windows(bool include_hidden) {
  declare_dpi_awareness();
  Enumeration state;
  state.include_hidden = include_hidden;
  EnumWindows(on_window, reinterpret_cast<LPARAM>(&state));
  if (state.error) {
    try {
      std::rethrow_exception(state.error);
    } catch (...) {
      std::throw_with_nested(RuntimeError("Windows window enumeration failed."));
    }
  }
  return std::move(state.windows);
}

}  // namespace ldv::recorder::platform
