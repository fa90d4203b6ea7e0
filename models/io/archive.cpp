#include "models/io/archive.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <ATen/ops/empty.h>
#include <c10/core/Storage.h>
#include <c10/util/Exception.h>
#include <caffe2/serialize/inline_container.h>
#include <caffe2/serialize/versions.h>

#include "common/fs.h"
#include "models/io/atomic_file.h"
#include "models/io/pickler.h"
#include "models/io/unpickler.h"
#include "models/io/zip_index.h"

namespace fs = std::filesystem;
using caffe2::serialize::PyTorchStreamReader;
using caffe2::serialize::PyTorchStreamWriter;
using caffe2::serialize::ReadAdapterInterface;

namespace ldv::models::io {

namespace {

// ---- writing -------------------------------------------------------------------------------

// Records in the order Python writes them: data.pkl, the storages by key in text order, then the
// version record that writeEndOfFile adds.
void write_records(PyTorchStreamWriter& writer, const PickledTree& tree) {
  writer.writeRecord("data.pkl", tree.pickle.data(), tree.pickle.size());
  std::vector<std::string> keys;
  keys.reserve(tree.storages.size());
  for (std::size_t i = 0; i < tree.storages.size(); ++i) keys.push_back(std::to_string(i));
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    const at::Tensor& storage = tree.storages[std::stoul(key)];
    writer.writeRecord("data/" + key, storage.data_ptr(), storage.nbytes());
  }
  writer.writeEndOfFile();
}

std::string first_line(const char* text) {
  std::string out(text);
  const auto end = out.find('\n');
  if (end != std::string::npos) out.resize(end);
  return out;
}

// ---- reading -------------------------------------------------------------------------------

// A memory adapter that never reads past its end, whatever offsets a damaged file declares.
class BoundedMemoryAdapter final : public ReadAdapterInterface {
 public:
  explicit BoundedMemoryAdapter(std::string_view data) : data_(data) {}
  size_t size() const override { return data_.size(); }
  size_t read(uint64_t pos, void* buf, size_t n, const char* /*what*/) const override {
    if (pos >= data_.size()) return 0;
    const size_t count = std::min<std::uint64_t>(n, data_.size() - pos);
    std::memcpy(buf, data_.data() + pos, count);
    return count;
  }

 private:
  std::string_view data_;
};

// A file read through the C library, so that paths in any encoding open on every platform.
class FileReadAdapter final : public ReadAdapterInterface {
 public:
  explicit FileReadAdapter(const fs::path& path) {
#ifdef _WIN32
    file_ = ::_wfopen(path.c_str(), L"rb");
#else
    file_ = std::fopen(path.c_str(), "rb");
#endif
    if (!file_) throw RuntimeError("Could not read " + path_text(path) + ": " + std::strerror(errno));
    std::error_code ec;
    size_ = static_cast<size_t>(fs::file_size(path, ec));
    if (ec) {
      std::fclose(file_);
      throw RuntimeError("Could not read " + path_text(path) + ": " + ec.message());
    }
  }
  ~FileReadAdapter() override { std::fclose(file_); }
  FileReadAdapter(const FileReadAdapter&) = delete;
  FileReadAdapter& operator=(const FileReadAdapter&) = delete;

  size_t size() const override { return size_; }
  size_t read(uint64_t pos, void* buf, size_t n, const char* /*what*/) const override {
    if (pos >= size_) return 0;
#ifdef _WIN32
    if (::_fseeki64(file_, static_cast<long long>(pos), SEEK_SET) != 0) return 0;
#else
    if (::fseeko(file_, static_cast<off_t>(pos), SEEK_SET) != 0) return 0;
#endif
    return std::fread(buf, 1, n, file_);
  }

 private:
  std::FILE* file_ = nullptr;
  size_t size_ = 0;
};

at::Tensor storage_from_record(PyTorchStreamReader& reader, const ZipIndex& index, const std::string& prefix,
                               const std::string& key, const DtypeInfo& dtype, std::int64_t numel) {
  const std::string name = "data/" + key;
  const ZipEntry* entry = index.find(prefix + name);
  if (!entry) throw ValueError("storage " + name + " is missing");
  const auto expected = static_cast<std::uint64_t>(numel) * dtype.item_size;
  if (entry->uncompressed_size != expected) {
    throw ValueError("storage " + name + " holds " + std::to_string(entry->uncompressed_size) +
                     " bytes, but its declared size needs " + std::to_string(expected));
  }
  const auto options = at::TensorOptions().dtype(dtype.scalar_type);
  if (numel == 0) return at::empty({0}, options);
  auto [data, size] = reader.getRecord(name);
  if (size != expected) throw ValueError("storage " + name + " has an unexpected size");
  if (dtype.scalar_type == c10::ScalarType::Bool) {
    const auto* bytes = static_cast<const unsigned char*>(data.get());
    if (std::any_of(bytes, bytes + size, [](unsigned char b) { return b > 1; })) {
      throw ValueError("storage " + name + " holds values that are not booleans");
    }
  }
  c10::Storage storage(c10::Storage::use_byte_size_t(), size, std::move(data), nullptr, false);
  return at::empty({0}, options).set_(std::move(storage), 0, {numel}, {1});
}

// The container library reads the version record while it opens an archive, and an error at that
// point leaks its zip state (and a malformed number escapes as std::invalid_argument): check the
// record first, the way the library will read it.
void check_version_record(const ReadAdapterInterface& in, const ZipIndex& index, const std::string& prefix) {
  const ZipEntry* entry = index.find(prefix + ".data/version");
  if (!entry) entry = index.find(prefix + "version");
  if (!entry) throw ValueError("the version record is missing");
  const std::string text = ZipIndex::read_small_stored(in, *entry, 64);
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  std::uint64_t version = 0;
  std::size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 18; ++i, ++digits) {
    version = version * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (digits == 0 || version < caffe2::serialize::kMinSupportedFileFormatVersion ||
      version > caffe2::serialize::kMaxSupportedFileFormatVersion) {
    throw ValueError("unsupported archive version record");
  }
}

ArchiveValue read_archive(const std::shared_ptr<ReadAdapterInterface>& in, const std::string& source) {
  try {
    const ZipIndex index(*in);
    if (index.entries().empty()) throw ValueError("the archive has no records");
    const std::string& first = index.entries().front().name;
    const auto slash = first.find('/');
    if (slash == std::string::npos || slash == 0) throw ValueError("records are not inside an archive folder");
    const std::string prefix = first.substr(0, slash + 1);

    const ZipEntry* pickle_entry = index.find(prefix + "data.pkl");
    if (!pickle_entry) throw ValueError("data.pkl is missing");
    if (pickle_entry->uncompressed_size > MAX_PICKLE_BYTES) {
      throw ValueError("data.pkl is larger than " + std::to_string(MAX_PICKLE_BYTES) + " bytes");
    }

    check_version_record(*in, index, prefix);
    PyTorchStreamReader reader(in);
    auto [pickle_data, pickle_size] = reader.getRecord("data.pkl");
    const std::string_view pickle(static_cast<const char*>(pickle_data.get()), pickle_size);
    return unpickle_tree(pickle, [&](const std::string& key, const DtypeInfo& dtype, std::int64_t numel) {
      return storage_from_record(reader, index, prefix, key, dtype, numel);
    });
  } catch (const UntrustedArchiveError& e) {
    throw UntrustedArchiveError(e.detail(), source);
  } catch (const ValueError& e) {
    throw ValueError("Damaged archive " + source + ": " + e.what());
  } catch (const c10::Error& e) {
    throw ValueError("Damaged archive " + source + ": " + first_line(e.what_without_backtrace()));
  } catch (const std::invalid_argument& e) {  // the container library's number parsing
    throw ValueError("Damaged archive " + source + ": " + e.what());
  } catch (const std::out_of_range& e) {
    throw ValueError("Damaged archive " + source + ": " + e.what());
  }
}

}  // namespace

std::string archive_to_bytes(const ArchiveValue& value) {
  const PickledTree tree = pickle_tree(value);
  std::string out;
  PyTorchStreamWriter writer([&out](const void* data, size_t size) {
    out.append(static_cast<const char*>(data), size);
    return size;
  });
  write_records(writer, tree);
  return out;
}

void save_archive(const fs::path& path, const ArchiveValue& value) {
  const PickledTree tree = pickle_tree(value);
  write_atomically(path, [&](std::FILE* file) {
    // The writer must not see a failure: it would throw from its destructor. Failures are
    // remembered and reported once the container is complete.
    int failure = 0;
    {
      PyTorchStreamWriter writer([file, &failure](const void* data, size_t size) {
        if (failure == 0 && size > 0 && std::fwrite(data, 1, size, file) != size) failure = errno ? errno : EIO;
        return size;
      });
      try {
        write_records(writer, tree);
      } catch (const c10::Error& e) {
        throw RuntimeError("Could not write " + path_text(path) + ": " + first_line(e.what_without_backtrace()));
      }
    }
    if (failure != 0) throw RuntimeError("Could not write " + path_text(path) + ": " + std::strerror(failure));
  });
}

ArchiveValue archive_from_bytes(std::string_view bytes) {
  return read_archive(std::make_shared<BoundedMemoryAdapter>(bytes), "<memory>");
}

ArchiveValue load_archive(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!fs::exists(status)) throw FileNotFoundError("No such file or directory: '" + path_text(path) + "'");
  if (!fs::is_regular_file(status)) throw RuntimeError("Could not read " + path_text(path) + ": not a regular file");
  return read_archive(std::make_shared<FileReadAdapter>(path), path_text(path));
}

}  // namespace ldv::models::io
