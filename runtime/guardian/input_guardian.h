#pragma once
// The input guardian: a small process beside a live session that knows which keys and mouse
// buttons the session holds and lets go of them when the session's process disappears without
// doing so itself (killed, crashed). XTest presses live in the X server, not in our process, so
// nothing else would ever release them.
//
// The session writes one line per change to the guardian's standard input:
//   "key <vk> 1|0"       a key pressed / released (vk: the platform's key number, a keysym on X11)
//   "button <name> 1|0"  a mouse button ("left", "right", "x1", ...) pressed / released
//   "clear"              nothing is held any more
//   "bye"                the session ends in order; the guardian exits without touching input
// End of input without "bye" means the session's process is gone: the guardian releases what is
// still held and exits.
//
// Only X11 has a guardian; elsewhere start() gives an inactive guardian that ignores everything.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/executor.h"

namespace ldv::runtime {

inline constexpr const char* INPUT_GUARDIAN_PROGRAM = "ldv-input-guardian";

class InputGuardian final : public HeldInputsObserver {
 public:
  // Starts the guardian program: `program` when given, else the one beside the running
  // executable, else the one on PATH. The guardian inherits the environment (DISPLAY). A guardian
  // that cannot be started is inactive; warning() says why and the session goes on without it.
  static std::unique_ptr<InputGuardian> start(const std::filesystem::path& program = {});

  ~InputGuardian() override;  // close()
  InputGuardian(const InputGuardian&) = delete;
  InputGuardian& operator=(const InputGuardian&) = delete;

  bool active() const { return fd_ >= 0; }
  const std::string& warning() const { return warning_; }
  int pid() const { return pid_; }

  // Cheap and non-blocking; a guardian that went away is ignored (no SIGPIPE).
  void note_key(std::int64_t vk, bool down);
  void note_button(const std::string& button, bool down);
  void clear();
  // Says "bye", closes the pipe and reaps the guardian (it exits at once): its exit status, or
  // nothing when there was none to reap or it did not exit within two seconds. Idempotent.
  std::optional<int> close();

  // HeldInputsObserver
  void key_changed(std::int64_t vk, bool down) override { note_key(vk, down); }
  void button_changed(const std::string& button, bool down) override { note_button(button, down); }

 private:
  InputGuardian() = default;
  void send(const std::string& line);

  int fd_ = -1;   // our end of the pipe to the guardian's stdin
  int pid_ = -1;
  std::string warning_;
};

}  // namespace ldv::runtime
