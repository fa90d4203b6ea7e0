#pragma once
// NumPy .npy files: one little-endian, C-ordered array behind a small text header. Written with a
// version 1.0 header exactly as NumPy writes it; read fully or memory-mapped.
//
// Element types: float16 '<f2', float32 '<f4', float64 '<f8', int64 '<i8', int32 '<i4',
// int16 '<i2', int8 '|i1', uint8 '|u1', bool '|b1'.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

namespace ldv::models::io {

class MappedFile;

struct NpyHeader {
  c10::ScalarType dtype = c10::ScalarType::Float;
  std::vector<std::int64_t> shape;
  std::size_t data_offset = 0;  // where the array's bytes begin
  std::uint64_t data_bytes = 0; // element count x element size
};

// Parses the header at the start of `bytes` (which may extend past it). ValueError for a bad magic
// or version, a malformed or oversized header dictionary, an unsupported or big-endian element
// type, Fortran order, or a shape whose byte size overflows.
NpyHeader parse_npy_header(std::string_view bytes);

// The complete version 1.0 header (magic to newline) for an array, as NumPy 1.24 writes it: keys
// sorted, room for the first axis to grow, padded so the data starts at a multiple of 64 bytes.
// TypeError for an element type .npy cannot hold here.
std::string format_npy_header(c10::ScalarType dtype, const std::vector<std::int64_t>& shape);

// Writes the tensor (made contiguous, on the CPU) atomically: a temporary file beside `path`, then a
// rename. TypeError for an unsupported element type.
void save_npy(const std::filesystem::path& path, const at::Tensor& tensor);

// Reads the whole array into a new tensor. FileNotFoundError for a missing file; ValueError when
// the header is bad or the file size does not match the header.
at::Tensor load_npy(const std::filesystem::path& path);

// A tensor over the file's pages: nothing is read until used. The mapping lives as long as the
// tensor (and every view of it). Writing to the tensor changes a private copy of the touched pages,
// never the file. Same errors as load_npy.
at::Tensor load_npy_mapped(const std::filesystem::path& path);

// Creates (or replaces) `path` as a zero-filled array of the given type and shape and maps it for
// writing: values stored in `tensor` reach the file. Used to fill large arrays batch by batch
// inside a directory that is later published as a whole, so it is not atomic by itself.
struct MappedNpyWriter {
  at::Tensor tensor;
  std::shared_ptr<MappedFile> mapping;
  // Writes dirty pages to the file.
  void flush();
};
MappedNpyWriter create_npy_mapped(const std::filesystem::path& path, c10::ScalarType dtype,
                                  const std::vector<std::int64_t>& shape);

}  // namespace ldv::models::io
