#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "common/errors.h"
#include "common/fs.h"
#include "models/v1/features/safetensors.h"
#include "tests/models/v1/features/features_test_support.h"
#include "tests/models/v1/features/test_weights.h"

namespace ldv::models::v1 {
namespace {

using testing::TempDir;

std::string u64_le(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::string file_with_header(const std::string& header, const std::string& data) {
  return u64_le(header.size()) + header + data;
}

TEST(Safetensors, ReadsTensorsByNameWithTheirBytes) {
  TempDir dir;
  const float values[3] = {1.5f, -2.0f, 0.25f};
  std::string bytes(sizeof values, '\0');
  std::memcpy(bytes.data(), values, sizeof values);
  testing::write_safetensors(dir.path() / "w.safetensors",
                             {{"b", "F32", {3}, bytes}, {"a", "I64", {2, 1}, std::string(16, '\x01')}});
  const SafetensorsFile file(dir.path() / "w.safetensors");
  ASSERT_EQ(file.tensors().size(), 2u);
  EXPECT_EQ(file.metadata(), Json({{"format", "pt"}}));
  const SafetensorsTensorInfo* b = file.find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->dtype, "F32");
  EXPECT_EQ(b->shape, (std::vector<std::int64_t>{3}));
  float read[3] = {};
  file.read_bytes(*b, read);
  EXPECT_EQ(std::memcmp(read, values, sizeof values), 0);
  EXPECT_EQ(file.find("a")->shape, (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(file.find("c"), nullptr);
}

TEST(Safetensors, RejectsDamagedFilesWithoutReadingOutOfBounds) {
  const std::string good_header = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  struct Case {
    const char* label;
    std::string bytes;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"empty", "", "shorter than its 8-byte header length"},
      {"short length", std::string("\x10\x00\x00", 3), "shorter than its 8-byte header length"},
      {"truncated header", u64_le(good_header.size()) + good_header.substr(0, 20), "runs past the end"},
      {"truncated data", file_with_header(good_header, std::string(4, '\0')), "outside the 4 data bytes"},
      {"huge header", u64_le(std::uint64_t{1} << 62) + "{}", "exceeds the limit"},
      {"header just over the limit", u64_le(SAFETENSORS_MAX_HEADER_BYTES + 1) + "{}", "exceeds the limit"},
      {"not json", file_with_header("{not json", ""), "not valid JSON"},
      {"not an object", file_with_header("[1,2]", ""), "not a JSON object"},
      {"unknown dtype", file_with_header(R"({"w":{"dtype":"F33","shape":[2],"data_offsets":[0,8]}})", std::string(8, '\0')),
       "unknown dtype 'F33'"},
      {"size does not fit shape",
       file_with_header(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", std::string(8, '\0')),
       "holds 8 bytes but its shape and dtype need 12"},
      {"negative dim", file_with_header(R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", std::string(8, '\0')),
       "non-negative integer"},
      {"fractional dim", file_with_header(R"({"w":{"dtype":"F32","shape":[2.0],"data_offsets":[0,8]}})", std::string(8, '\0')),
       "non-negative integer"},
      {"overflowing shape",
       file_with_header(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,8]}})",
                        std::string(8, '\0')),
       "impossible shape"},
      {"reversed offsets", file_with_header(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", std::string(8, '\0')),
       "data_offsets [8, 0]"},
      {"overlap",
       file_with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                        std::string(8, '\0')),
       "overlap"},
      {"missing offsets", file_with_header(R"({"w":{"dtype":"F32","shape":[2]}})", std::string(8, '\0')), "data_offsets"},
      {"metadata not an object", file_with_header(R"({"__metadata__":[1]})", ""), "__metadata__"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const auto path = dir.path() / "bad.safetensors";
    write_file_bytes(path, c.bytes);
    try {
      SafetensorsFile file(path);
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const ValueError& error) {
      const std::string text = error.what();
      EXPECT_EQ(text.rfind("Invalid safetensors file " + path_text(path) + ": ", 0), 0u) << c.label << ": " << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << c.label << ": " << text;
    }
  }
}

TEST(Safetensors, MissingFileIsFileNotFound) {
  TempDir dir;
  EXPECT_THROW(SafetensorsFile(dir.path() / "absent.safetensors"), FileNotFoundError);
}

}  // namespace
}  // namespace ldv::models::v1
