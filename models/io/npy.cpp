#include "models/io/npy.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>

#include "common/errors.h"
#include "common/fs.h"
#include "models/io/atomic_file.h"
#include "models/io/checked_math.h"
#include "models/io/dtypes.h"
#include "models/io/mapped_file.h"

namespace fs = std::filesystem;

namespace ldv::models::io {

namespace {

constexpr std::string_view MAGIC = "\x93NUMPY";
constexpr std::size_t MAX_HEADER_BYTES = 65536;
constexpr std::size_t MAX_PREFIX_BYTES = 12 + MAX_HEADER_BYTES;
constexpr std::size_t MAX_DIMS = 64;
constexpr std::size_t ARRAY_ALIGN = 64;
constexpr std::size_t GROWTH_AXIS_MAX_DIGITS = 21;

[[noreturn]] void bad(const std::string& reason) { throw ValueError("Bad .npy header: " + reason); }

// The header is a Python dict literal: {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }
class HeaderParser {
 public:
  explicit HeaderParser(std::string_view text) : s_(text) {}

  NpyHeader parse() {
    std::string descr;
    bool fortran = false;
    std::vector<std::int64_t> shape;
    bool has_descr = false, has_fortran = false, has_shape = false;
    space();
    expect('{');
    space();
    while (!eat('}')) {
      const std::string key = string_literal();
      space();
      expect(':');
      space();
      if (key == "descr") {
        if (has_descr) bad("duplicate key 'descr'");
        if (peek() == '[') bad("structured element types are not supported");
        descr = string_literal();
        has_descr = true;
      } else if (key == "fortran_order") {
        if (has_fortran) bad("duplicate key 'fortran_order'");
        fortran = boolean();
        has_fortran = true;
      } else if (key == "shape") {
        if (has_shape) bad("duplicate key 'shape'");
        shape = int_tuple();
        has_shape = true;
      } else {
        bad("unexpected key '" + key + "'");
      }
      space();
      if (eat(',')) {
        space();
        continue;
      }
      expect('}');
      break;
    }
    space();
    if (i_ != s_.size()) bad("text after the dictionary");
    if (!has_descr || !has_fortran || !has_shape) bad("missing 'descr', 'fortran_order' or 'shape'");
    if (fortran) bad("Fortran-ordered arrays are not supported");

    NpyHeader header;
    header.dtype = element_type(descr);
    header.shape = std::move(shape);
    return header;
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void expect(char c) {
    if (!eat(c)) bad(std::string("expected '") + c + "'");
  }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }

  std::string string_literal() {
    const char quote = peek();
    if (quote != '\'' && quote != '"') bad("expected a string");
    ++i_;
    const std::size_t end = s_.find(quote, i_);
    if (end == std::string_view::npos || end - i_ > 64) bad("bad string");
    const std::string_view text = s_.substr(i_, end - i_);
    if (text.find('\\') != std::string_view::npos) bad("bad string");
    i_ = end + 1;
    return std::string(text);
  }

  bool boolean() {
    if (s_.substr(i_, 4) == "True") {
      i_ += 4;
      return true;
    }
    if (s_.substr(i_, 5) == "False") {
      i_ += 5;
      return false;
    }
    bad("expected True or False");
  }

  std::int64_t integer() {
    if (!std::isdigit(static_cast<unsigned char>(peek()))) bad("expected a non-negative integer");
    std::int64_t value = 0;
    while (std::isdigit(static_cast<unsigned char>(peek()))) {
      if (checked_mul<std::int64_t>(value, 10, &value) || checked_add<std::int64_t>(value, peek() - '0', &value)) {
        bad("dimension too large");
      }
      ++i_;
    }
    eat('L');  // written by Python 2
    return value;
  }

  std::vector<std::int64_t> int_tuple() {
    expect('(');
    space();
    std::vector<std::int64_t> values;
    bool trailing_comma = false;
    while (!eat(')')) {
      if (values.size() >= MAX_DIMS) bad("too many dimensions");
      values.push_back(integer());
      space();
      trailing_comma = eat(',');
      space();
      if (!trailing_comma) {
        expect(')');
        break;
      }
    }
    if (values.size() == 1 && !trailing_comma) bad("shape is not a tuple");
    return values;
  }

  static c10::ScalarType element_type(const std::string& descr) {
    if (descr.size() >= 2) {
      const char order = descr[0];
      const std::string code = descr.substr(1);
      const DtypeInfo* info = dtype_by_npy_descr("<" + code);
      if (!info) info = dtype_by_npy_descr("|" + code);
      if (info && std::string_view("<>|=").find(order) != std::string_view::npos) {
        if (info->item_size == 1) return info->scalar_type;
        if (order == '>') bad("big-endian element type '" + descr + "' is not supported");
        if (order == '<' || order == '=') return info->scalar_type;
      }
    }
    bad("unsupported element type '" + descr + "'");
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::uint64_t little(std::string_view bytes, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) v |= std::uint64_t{static_cast<unsigned char>(bytes[at + k])} << (8 * k);
  return v;
}

const DtypeInfo& npy_dtype(c10::ScalarType type) {
  const DtypeInfo* info = dtype_info(type);
  if (!info || info->npy_descr.empty()) {
    throw TypeError(std::string("Element type ") + c10::toString(type) + " cannot be stored in a .npy file.");
  }
  return *info;
}

std::string shape_repr(const std::vector<std::int64_t>& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  if (shape.size() == 1) out += ",";
  return out + ")";
}

// Reads a header and checks it against the file's size.
NpyHeader checked_header(std::string_view prefix, std::uint64_t file_size, const fs::path& path) {
  NpyHeader header;
  try {
    header = parse_npy_header(prefix);
  } catch (const ValueError& e) {
    throw ValueError(path_text(path) + ": " + e.what());
  }
  if (file_size - header.data_offset != header.data_bytes) {
    throw ValueError(path_text(path) + ": the file holds " + std::to_string(file_size - header.data_offset) +
                     " data bytes, but its header declares " + std::to_string(header.data_bytes));
  }
  return header;
}

void check_booleans(const void* data, std::uint64_t size, const fs::path& path) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (std::any_of(bytes, bytes + size, [](unsigned char b) { return b > 1; })) {
    throw ValueError(path_text(path) + ": boolean array holds values other than 0 and 1");
  }
}

}  // namespace

NpyHeader parse_npy_header(std::string_view bytes) {
  if (bytes.size() < 10 || bytes.substr(0, MAGIC.size()) != MAGIC) bad("not a .npy file");
  const int major = static_cast<unsigned char>(bytes[6]);
  const int minor = static_cast<unsigned char>(bytes[7]);
  std::size_t length_size = 0;
  if (major == 1) {
    length_size = 2;
  } else if (major == 2 || major == 3) {
    length_size = 4;
  }
  if (length_size == 0 || minor != 0) {
    bad("unsupported format version " + std::to_string(major) + "." + std::to_string(minor));
  }
  const std::size_t prefix = 8 + length_size;
  if (bytes.size() < prefix) bad("truncated");
  const std::uint64_t length = little(bytes, 8, length_size);
  if (length > MAX_HEADER_BYTES) bad("header larger than " + std::to_string(MAX_HEADER_BYTES) + " bytes");
  if (bytes.size() - prefix < length) bad("truncated");

  NpyHeader header = HeaderParser(bytes.substr(prefix, static_cast<std::size_t>(length))).parse();
  header.data_offset = prefix + static_cast<std::size_t>(length);
  std::uint64_t total = dtype_info(header.dtype)->item_size;
  for (const auto dim : header.shape) {
    if (checked_mul(total, static_cast<std::uint64_t>(dim), &total) || total > (std::uint64_t{1} << 62)) {
      bad("array too large");
    }
  }
  header.data_bytes = total;
  return header;
}

std::string format_npy_header(c10::ScalarType dtype, const std::vector<std::int64_t>& shape) {
  const DtypeInfo& info = npy_dtype(dtype);
  if (shape.size() > MAX_DIMS) throw ValueError("Too many dimensions for a .npy file.");
  for (const auto dim : shape) {
    if (dim < 0) throw ValueError("Array dimensions must be non-negative.");
  }
  std::string dict = "{'descr': '" + std::string(info.npy_descr) + "', 'fortran_order': False, 'shape': " +
                     shape_repr(shape) + ", }";
  if (!shape.empty()) {
    const std::size_t digits = std::to_string(shape.front()).size();
    if (digits < GROWTH_AXIS_MAX_DIGITS) dict.append(GROWTH_AXIS_MAX_DIGITS - digits, ' ');
  }
  const std::size_t with_newline = dict.size() + 1;
  const std::size_t padding = ARRAY_ALIGN - ((MAGIC.size() + 2 + 2 + with_newline) % ARRAY_ALIGN);
  const std::size_t length = with_newline + padding;
  std::string out(MAGIC);
  out.push_back('\x01');
  out.push_back('\x00');
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out += dict;
  out.append(padding, ' ');
  out.push_back('\n');
  return out;
}

void save_npy(const fs::path& path, const at::Tensor& tensor) {
  if (!tensor.defined()) throw TypeError("Cannot save an undefined tensor.");
  npy_dtype(tensor.scalar_type());
  const at::Tensor data = tensor.detach().cpu().contiguous();
  const std::vector<std::int64_t> shape(data.sizes().begin(), data.sizes().end());
  const std::string header = format_npy_header(data.scalar_type(), shape);
  write_atomically(path, [&](std::FILE* file) {
    const auto fail = [&] { throw RuntimeError("Could not write " + path_text(path) + ": " + std::strerror(errno)); };
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) fail();
    const auto* bytes = static_cast<const char*>(data.data_ptr());
    std::size_t remaining = data.nbytes();
    constexpr std::size_t CHUNK = std::size_t{64} << 20;
    while (remaining > 0) {
      const std::size_t n = std::min(remaining, CHUNK);
      if (std::fwrite(bytes, 1, n, file) != n) fail();
      bytes += n;
      remaining -= n;
    }
  });
}

at::Tensor load_npy(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (!fs::exists(status)) throw FileNotFoundError("No such file or directory: '" + path_text(path) + "'");
  if (!fs::is_regular_file(status)) throw RuntimeError("Could not read " + path_text(path) + ": not a regular file");
#ifdef _WIN32
  std::FILE* file = ::_wfopen(path.c_str(), L"rb");
#else
  std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
  if (!file) throw RuntimeError("Could not read " + path_text(path) + ": " + std::strerror(errno));
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{file};

  const std::uint64_t file_size = fs::file_size(path, ec);
  if (ec) throw RuntimeError("Could not read " + path_text(path) + ": " + ec.message());
  std::string prefix(static_cast<std::size_t>(std::min<std::uint64_t>(file_size, MAX_PREFIX_BYTES)), '\0');
  if (std::fread(prefix.data(), 1, prefix.size(), file) != prefix.size()) {
    throw RuntimeError("Could not read " + path_text(path));
  }
  const NpyHeader header = checked_header(prefix, file_size, path);

  at::Tensor tensor = at::empty(header.shape, at::TensorOptions().dtype(header.dtype));
  if (header.data_bytes > 0) {
    if (std::fseek(file, static_cast<long>(header.data_offset), SEEK_SET) != 0 ||
        std::fread(tensor.data_ptr(), 1, header.data_bytes, file) != header.data_bytes) {
      throw RuntimeError("Could not read " + path_text(path));
    }
  }
  if (header.dtype == c10::ScalarType::Bool) check_booleans(tensor.data_ptr(), header.data_bytes, path);
  return tensor;
}

at::Tensor load_npy_mapped(const fs::path& path) {
  const std::shared_ptr<MappedFile> mapping = MappedFile::open(path, MappedFile::Mode::Private);
  const std::string_view bytes(reinterpret_cast<const char*>(mapping->data()), mapping->size());
  const NpyHeader header = checked_header(bytes.substr(0, MAX_PREFIX_BYTES), mapping->size(), path);
  const auto options = at::TensorOptions().dtype(header.dtype);
  if (header.data_bytes == 0) return at::empty(header.shape, options);

  unsigned char* data = mapping->data() + header.data_offset;
  if (header.dtype == c10::ScalarType::Bool) check_booleans(data, header.data_bytes, path);
  const std::size_t item_size = dtype_info(header.dtype)->item_size;
  if (reinterpret_cast<std::uintptr_t>(data) % item_size != 0) {
    // A header of unusual length leaves the data misaligned for its element type: copy it out.
    at::Tensor tensor = at::empty(header.shape, options);
    std::memcpy(tensor.data_ptr(), data, header.data_bytes);
    return tensor;
  }
  return at::from_blob(
      data, header.shape, [mapping](void*) {}, options);
}

MappedNpyWriter create_npy_mapped(const fs::path& path, c10::ScalarType dtype,
                                  const std::vector<std::int64_t>& shape) {
  const std::string header = format_npy_header(dtype, shape);
  const NpyHeader parsed = parse_npy_header(header);
  write_file_bytes(path, header);
  std::error_code ec;
  fs::resize_file(path, header.size() + parsed.data_bytes, ec);
  if (ec) throw RuntimeError("Could not write " + path_text(path) + ": " + ec.message());

  MappedNpyWriter writer;
  writer.mapping = MappedFile::open(path, MappedFile::Mode::Shared);
  const auto options = at::TensorOptions().dtype(dtype);
  if (parsed.data_bytes == 0) {
    writer.tensor = at::empty(shape, options);
  } else {
    auto mapping = writer.mapping;
    writer.tensor = at::from_blob(
        mapping->data() + parsed.data_offset, shape, [mapping](void*) {}, options);
  }
  return writer;
}

void MappedNpyWriter::flush() {
  if (mapping) mapping->flush();
}

}  // namespace ldv::models::io
