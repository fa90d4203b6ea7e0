// PyTorch archives come from imported packages and from files the user picks: any byte string must
// either decode or fail with a ValueError (UntrustedArchiveError included), without crashing,
// hanging or allocating what the file merely declares. Anything else thrown aborts the run.
//
// Inputs that start like a zip file ("PK") are read as whole archives, which exercises the zip
// directory checks. Any other input is taken as the pickle itself and packed into a well-formed
// archive with a few storages beside it, so that mutations reach the unpickler and the storage
// checks instead of dying on the container's checksums.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <caffe2/serialize/inline_container.h>

#include "common/errors.h"
#include "models/io/archive.h"

namespace {

std::string pack(std::string_view pickle) {
  std::string out;
  caffe2::serialize::PyTorchStreamWriter writer([&out](const void* data, size_t size) {
    out.append(static_cast<const char*>(data), size);
    return size;
  });
  writer.writeRecord("data.pkl", pickle.data(), pickle.size());
  // Storages "0" .. "3" of 0, 6, 24 and 64 bytes; booleans are valid in all of them.
  const std::string blob(64, '\x01');
  const size_t sizes[] = {0, 6, 24, 64};
  for (size_t i = 0; i < 4; ++i) writer.writeRecord("data/" + std::to_string(i), blob.data(), sizes[i]);
  writer.writeEndOfFile();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool whole_archive = input.substr(0, 2) == "PK";
  try {
    ldv::models::io::archive_from_bytes(whole_archive ? std::string(input) : pack(input));
  } catch (const ldv::ValueError&) {
  }
  return 0;
}
