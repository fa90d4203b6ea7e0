#include "models/io/mapped_file.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/errors.h"
#include "common/fs.h"

namespace fs = std::filesystem;

namespace ldv::models::io {

namespace {

[[noreturn]] void fail(const fs::path& path, const std::string& reason) {
  throw RuntimeError("Could not map " + path_text(path) + ": " + reason);
}

void require_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!fs::exists(status)) throw FileNotFoundError("No such file or directory: '" + path_text(path) + "'");
  if (!fs::is_regular_file(status)) fail(path, "not a regular file");
}

}  // namespace

#ifndef _WIN32

std::shared_ptr<MappedFile> MappedFile::open(const fs::path& path, Mode mode) {
  require_file(path);
  std::shared_ptr<MappedFile> mapped(new MappedFile());
  mapped->mode_ = mode;
  mapped->path_ = path;
  const int fd = ::open(path.c_str(), (mode == Mode::Shared ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) fail(path, std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    fail(path, std::strerror(error));
  }
  mapped->size_ = static_cast<std::size_t>(info.st_size);
  if (mapped->size_ > 0) {
    const int flags = mode == Mode::Shared ? MAP_SHARED : MAP_PRIVATE;
    void* address = ::mmap(nullptr, mapped->size_, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (address == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      fail(path, std::strerror(error));
    }
    mapped->data_ = static_cast<unsigned char*>(address);
  }
  ::close(fd);  // the mapping keeps the file open
  return mapped;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

void MappedFile::flush() {
  if (mode_ == Mode::Shared && data_ && ::msync(data_, size_, MS_SYNC) != 0) fail(path_, std::strerror(errno));
}

#else

std::shared_ptr<MappedFile> MappedFile::open(const fs::path& path, Mode mode) {
  require_file(path);
  std::shared_ptr<MappedFile> mapped(new MappedFile());
  mapped->mode_ = mode;
  mapped->path_ = path;
  const DWORD access = mode == Mode::Shared ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
  HANDLE file = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail(path, "cannot open (error " + std::to_string(::GetLastError()) + ")");
  mapped->file_handle_ = file;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) fail(path, "cannot read its size");
  mapped->size_ = static_cast<std::size_t>(size.QuadPart);
  if (mapped->size_ > 0) {
    const DWORD protect = mode == Mode::Shared ? PAGE_READWRITE : PAGE_WRITECOPY;
    HANDLE mapping = ::CreateFileMappingW(file, nullptr, protect, 0, 0, nullptr);
    if (!mapping) fail(path, "cannot map (error " + std::to_string(::GetLastError()) + ")");
    mapped->mapping_handle_ = mapping;
    const DWORD view = mode == Mode::Shared ? FILE_MAP_WRITE : FILE_MAP_COPY;
    void* address = ::MapViewOfFile(mapping, view, 0, 0, 0);
    if (!address) fail(path, "cannot map (error " + std::to_string(::GetLastError()) + ")");
    mapped->data_ = static_cast<unsigned char*>(address);
  }
  return mapped;
}

MappedFile::~MappedFile() {
  if (data_) ::UnmapViewOfFile(data_);
  if (mapping_handle_) ::CloseHandle(static_cast<HANDLE>(mapping_handle_));
  if (file_handle_) ::CloseHandle(static_cast<HANDLE>(file_handle_));
}

void MappedFile::flush() {
  if (mode_ != Mode::Shared || !data_) return;
  if (!::FlushViewOfFile(data_, 0) || !::FlushFileBuffers(static_cast<HANDLE>(file_handle_))) {
    fail(path_, "cannot flush");
  }
}

#endif

}  // namespace ldv::models::io
