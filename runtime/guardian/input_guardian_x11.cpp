// The guardian on X11: a child process fed through a pipe to its standard input.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "runtime/guardian/input_guardian.h"

extern char** environ;

namespace ldv::runtime {
namespace fs = std::filesystem;
namespace {

fs::path beside_executable() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path candidate = exe.parent_path() / INPUT_GUARDIAN_PROGRAM;
  return fs::exists(candidate, ec) ? candidate : fs::path();
}

// Writes without ever dying of SIGPIPE: the signal is blocked on this thread for the write and a
// SIGPIPE the write raised is taken off the pending set before unblocking. (Ignoring SIGPIPE
// process-wide would change the behaviour of the rest of the program.)
ssize_t write_no_sigpipe(int fd, const std::string& data) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t written;
  do {
    written = ::write(fd, data.data(), data.size());
  } while (written < 0 && errno == EINTR);
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return written;
}

}  // namespace

std::unique_ptr<InputGuardian> InputGuardian::start(const fs::path& program) {
  std::unique_ptr<InputGuardian> guardian(new InputGuardian());
  fs::path path = program.empty() ? beside_executable() : program;
  const bool search_path = path.empty();
  if (search_path) path = INPUT_GUARDIAN_PROGRAM;

  // Both ends close on exec: only the guardian, through its dup'ed stdin, may hold the read end,
  // and no other child of ours may hold the write end, or the guardian would not see end of input
  // when we die.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    guardian->warning_ = std::string("Could not start the input guardian: ") + std::strerror(errno);
    return guardian;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, so that Ctrl+C or a hang-up meant for us does not take the
  // guardian down with us; default dispositions and an empty mask whatever the caller set up.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  const std::string path_text = path.string();
  char* argv[] = {const_cast<char*>(path_text.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = search_path ? posix_spawnp(&pid, path_text.c_str(), &actions, &attributes, argv, environ)
                             : posix_spawn(&pid, path_text.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    guardian->warning_ = "Could not start the input guardian " + path_text + ": " + std::strerror(rc);
    return guardian;
  }
  // Never block the live loop on the guardian: a full pipe drops the line (lines are far below
  // PIPE_BUF, so a write is all or nothing).
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  guardian->fd_ = fds[1];
  guardian->pid_ = pid;
  return guardian;
}

InputGuardian::~InputGuardian() { close(); }

void InputGuardian::note_key(std::int64_t vk, bool down) {
  send("key " + std::to_string(vk) + (down ? " 1\n" : " 0\n"));
}

void InputGuardian::note_button(const std::string& button, bool down) {
  // Names never hold spaces or newlines; a malformed one would only confuse the line format.
  if (button.empty() || button.find_first_of(" \t\r\n") != std::string::npos) return;
  send("button " + button + (down ? " 1\n" : " 0\n"));
}

void InputGuardian::clear() { send("clear\n"); }

void InputGuardian::send(const std::string& line) {
  if (fd_ < 0) return;
  if (write_no_sigpipe(fd_, line) >= 0 || errno != EPIPE) return;
  // The guardian is gone; reap it if it already exited and stop writing.
  ::close(fd_);
  fd_ = -1;
  if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
  warning_ = "The input guardian exited early.";
}

std::optional<int> InputGuardian::close() {
  if (fd_ >= 0) {
    write_no_sigpipe(fd_, "bye\n");
    ::close(fd_);
    fd_ = -1;
  }
  if (pid_ <= 0) return std::nullopt;
  // It exits as soon as it reads "bye"; a guardian stuck on a dead X server is left behind
  // rather than holding up the end of the session.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const pid_t pid = pid_;
  pid_ = -1;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::nullopt;  // reaped elsewhere
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace ldv::runtime
