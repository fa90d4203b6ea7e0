#pragma once
// A whole file mapped into memory. Tensors over a mapping hold a shared_ptr to it, so the mapping
// lives exactly as long as the last tensor (or other holder) that reads it.
#include <cstddef>
#include <filesystem>
#include <memory>

namespace ldv::models::io {

class MappedFile {
 public:
  enum class Mode {
    // Read access; writes through the mapping are private copies that never reach the file (so a
    // careless in-place tensor operation cannot crash or corrupt the file).
    Private,
    // Read and write access; writes reach the file.
    Shared,
  };

  // FileNotFoundError for a missing file, RuntimeError for other failures. An empty file maps to
  // data() == nullptr and size() == 0.
  static std::shared_ptr<MappedFile> open(const std::filesystem::path& path, Mode mode);

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Writes dirty pages of a Shared mapping to the file (no-op for Private).
  void flush();

 private:
  MappedFile() = default;

  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  Mode mode_ = Mode::Private;
  std::filesystem::path path_;
#ifdef _WIN32
  void* file_handle_ = nullptr;
  void* mapping_handle_ = nullptr;
#endif
};

}  // namespace ldv::models::io
