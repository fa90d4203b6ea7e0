#include "desktop_app/services/updater/apply.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <system_error>

#include "common/fs.h"
#include "project_system/zip_archive.h"

extern char** environ;

namespace fs = std::filesystem;

namespace ldv::updater {
namespace {

// The program's own resource directory is replaced as a whole (so files a release dropped go
// away); everything else in the prefix (bin/, the icon theme, the desktop entry) may be shared
// with other software and is replaced file by file.
constexpr std::string_view OWN_RESOURCE_DIR = "share/ludovane";
constexpr std::string_view STAGING_PREFIX = ".ludovane-update-";

bool under(std::string_view name, std::string_view dir) {
  return name.size() > dir.size() && name.compare(0, dir.size(), dir) == 0 && name[dir.size()] == '/';
}

std::string trimmed_slash(std::string name) {
  while (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

fs::path make_staging_dir(const fs::path& install_dir) {
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path dir = install_dir / (std::string(STAGING_PREFIX) + std::to_string(::getpid()) + "-" +
                                        std::to_string(rd() % 1000000));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) return dir;
    if (ec) throw UpdaterError("Could not prepare the update in " + path_text(install_dir) + ": " + ec.message());
  }
  throw UpdaterError("Could not prepare the update in " + path_text(install_dir));
}

void extract(const projects::ZipReader& reader, const fs::path& root) {
  for (const projects::ZipEntry& entry : reader.entries()) {
    const fs::path target = projects::safe_zip_member(entry.name, root);
    if (entry.is_directory()) {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    {
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      if (!out) throw UpdaterError("Could not write " + path_text(target));
      reader.read(entry, [&](std::string_view chunk) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) throw UpdaterError("Could not write " + path_text(target));
      });
      out.close();
      if (!out) throw UpdaterError("Could not write " + path_text(target));
    }
    // Programs keep their execute permission; archives made without Unix modes still give
    // bin/ its programs.
    const std::uint32_t mode = (entry.external_attributes >> 16) & 0777;
    const bool executable = (mode & 0111) != 0 || under(entry.name, "bin");
    fs::permissions(target, executable ? fs::perms(0755) : fs::perms(0644), fs::perm_options::replace);
  }
}

// One replacement: the installed path, what was there before (moved to the backup) and the
// directories created for it.
struct Step {
  fs::path target;
  fs::path staged;
  fs::path backup;
  bool had_old = false;
  bool new_in_place = false;
  std::vector<fs::path> created_dirs;
};

void roll_back(std::vector<Step>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    std::error_code ec;
    if (it->new_in_place) {
      fs::rename(it->target, it->staged, ec);
      if (ec) fs::remove_all(it->target, ec);
    }
    if (it->had_old) fs::rename(it->backup, it->target, ec);
    for (auto d = it->created_dirs.rbegin(); d != it->created_dirs.rend(); ++d) fs::remove(*d, ec);
  }
}

// Staging directories of earlier updates whose process is gone (it crashed or was killed part-way).
// Only called once an update has installed completely: until then their backups may be the only
// copy of files a half-done swap moved away.
void remove_abandoned_staging(const fs::path& install_dir, const fs::path& own) {
  std::vector<fs::path> abandoned;
  std::error_code ec;
  for (fs::directory_iterator it(install_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(STAGING_PREFIX, 0) != 0 || it->path() == own) continue;
    const std::string rest = name.substr(STAGING_PREFIX.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash) continue;
    const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
    if (pid <= 0 || pid == ::getpid()) continue;
    // Alive, or another user's process (EPERM): not abandoned.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    abandoned.push_back(it->path());
  }
  for (const fs::path& dir : abandoned) fs::remove_all(dir, ec);
}

}  // namespace

fs::path installation_dir_for(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  if (dir.filename() == "bin" && dir.has_parent_path()) return dir.parent_path();
  return dir;
}

bool installation_writable(const fs::path& install_dir) {
  if (install_dir.empty() || ::access(install_dir.c_str(), W_OK | X_OK) != 0) return false;
  for (const char* sub : {"bin", "share", "share/ludovane"}) {
    const fs::path p = install_dir / sub;
    std::error_code ec;
    if (fs::exists(p, ec) && ::access(p.c_str(), W_OK | X_OK) != 0) return false;
  }
  return true;
}

void install_archive(const fs::path& archive, const fs::path& install_dir, const std::string& required_entry,
                     const ApplyOptions& options) {
  std::optional<projects::ZipReader> reader;
  try {
    reader.emplace(projects::ZipReader::open(archive));
    projects::assert_safe_archive(reader->entries(), options.limits);
  } catch (const projects::ZipArchiveError& e) {
    throw UpdaterError(std::string("The update archive is not readable: ") + e.what());
  } catch (const projects::UnsafeZipMemberError& e) {
    throw UpdaterError(std::string("The update archive was refused: ") + e.what());
  }
  if (!reader->find(required_entry)) throw UpdaterError("The update archive does not contain " + required_entry);

  // What gets replaced, in archive order: the resource directory once, every other file alone.
  std::vector<std::string> units;
  std::set<std::string> listed;
  for (const projects::ZipEntry& entry : reader->entries()) {
    const std::string name = trimmed_slash(entry.name);
    std::string unit;
    if (name == OWN_RESOURCE_DIR || under(name, OWN_RESOURCE_DIR)) {
      unit = std::string(OWN_RESOURCE_DIR);
    } else if (!entry.is_directory()) {
      unit = name;
    } else {
      continue;  // other directories come with their files
    }
    if (listed.insert(unit).second) units.push_back(unit);
  }

  const fs::path staging = make_staging_dir(install_dir);
  const fs::path fresh = staging / "new";
  const fs::path backups = staging / "old";
  std::vector<Step> done;
  try {
    fs::create_directory(fresh);
    fs::create_directory(backups);
    extract(*reader, fresh);
    for (std::size_t i = 0; i < units.size(); ++i) {
      Step step;
      step.target = install_dir / units[i];
      step.staged = fresh / units[i];
      step.backup = backups / units[i];
      if (options.before_step) options.before_step(i, units[i]);
      // A path of the installation that is not a directory where the new file needs one (or a
      // link) is not touched: the archive does not fit this installation.
      for (fs::path parent = step.target.parent_path(); parent != install_dir; parent = parent.parent_path()) {
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(parent, ec);
        if (fs::exists(st) && !fs::is_directory(st))
          throw UpdaterError("Cannot install " + units[i] + ": " + path_text(parent) + " is not a directory");
        if (parent == parent.parent_path()) break;
      }
      if (exists_no_follow(step.target)) {
        fs::create_directories(step.backup.parent_path());
        fs::rename(step.target, step.backup);
        step.had_old = true;
      }
      done.push_back(step);
      Step& current = done.back();
      std::vector<fs::path> missing;
      for (fs::path parent = current.target.parent_path(); parent != install_dir && !exists_no_follow(parent);
           parent = parent.parent_path()) {
        missing.push_back(parent);
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        fs::create_directory(*it);
        current.created_dirs.push_back(*it);
      }
      fs::rename(current.staged, current.target);
      current.new_in_place = true;
    }
  } catch (...) {
    roll_back(done);
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw;
  }
  // Installed: the backups go, with those of earlier updates that never finished. A failure to
  // remove them leaves clutter, not a broken install.
  std::error_code ec;
  fs::remove_all(staging, ec);
  remove_abandoned_staging(install_dir, staging);
}

void start_detached(const fs::path& executable, const std::vector<std::string>& arguments) {
  // Everything the children need is prepared here: between fork and exec only async-signal-safe
  // calls are allowed (this process has other threads).
  const std::string program = executable.string();
  std::vector<std::string> args_storage;
  args_storage.push_back(program);
  args_storage.insert(args_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw UpdaterError(std::string("Could not start the new version: ") + std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw UpdaterError(std::string("Could not start the new version: ") + std::strerror(err));
  }
  if (child == 0) {
    // The intermediate child starts a new session and leaves at once, so the program is
    // re-parented away from this process and outlives it.
    ::close(report[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
      }
      ::_exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Descriptors this process holds (sockets, the X connection) stay behind.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), environ);
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got > 0) {
    throw UpdaterError("Could not start the new version (" + program + "): " + std::strerror(err));
  }
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) out.push_back(all.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return out;
}

}  // namespace ldv::updater
