// Damaged and hostile archives: every failure is a ValueError, never a crash, and no size declared
// by the file is trusted before it is checked against the file.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <caffe2/serialize/inline_container.h>

#include "common/fs.h"
#include "models/io/archive.h"
#include "models/io/pickler.h"
#include "tests/models/io/io_test_support.h"

namespace ldv::models::io::test {
namespace {

// An archive assembled record by record, for layouts the writer never produces.
std::string assemble(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string out;
  {
    caffe2::serialize::PyTorchStreamWriter writer([&out](const void* data, size_t size) {
      out.append(static_cast<const char*>(data), size);
      return size;
    });
    for (const auto& [name, bytes] : records) writer.writeRecord(name, bytes.data(), bytes.size());
    writer.writeEndOfFile();
  }
  return out;
}

std::string pickle_of(const ArchiveValue& value) { return pickle_tree(value).pickle; }

void expect_value_error(const std::string& bytes, const std::string& reason) {
  try {
    archive_from_bytes(bytes);
    ADD_FAILURE() << "accepted";
  } catch (const UntrustedArchiveError& e) {
    ADD_FAILURE() << "reported as untrusted: " << e.what();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
  }
}

ArchiveValue small_tree() {
  return ArchiveDict{{"w", at::arange(6, at::kFloat).reshape({2, 3})},
                     {"b", at::ones({2}, at::kHalf)},
                     {"meta", ArchiveList{1, "two", 3.0, ArchiveValue::tuple({true, nullptr})}}};
}

TEST(ArchiveDamage, EveryTruncationIsAValueError) {
  const std::string bytes = archive_to_bytes(small_tree());
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_THROW(archive_from_bytes(std::string_view(bytes).substr(0, n)), ValueError) << n;
  }
}

TEST(ArchiveDamage, EveryCorruptedByteLoadsOrFailsAsAValueError) {
  const std::string bytes = archive_to_bytes(small_tree());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (const unsigned char flip : {0x01, 0x80, 0xff}) {
      std::string damaged = bytes;
      damaged[i] = static_cast<char>(damaged[i] ^ flip);
      try {
        archive_from_bytes(damaged);  // padding and unused header fields may change harmlessly
      } catch (const ValueError&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << "byte " << i << ": " << e.what();
      }
    }
  }
}

TEST(ArchiveDamage, DeclaredSizesAreCheckedBeforeAnythingIsRead) {
  std::string bytes = archive_to_bytes(ArchiveDict{{"w", at::ones({4})}});
  // Central directory entry of archive/data/0: sizes at +20 (compressed) and +24 (uncompressed).
  const std::string name = "archive/data/0";
  const auto central = bytes.rfind(name);
  ASSERT_NE(central, std::string::npos);
  const std::size_t header = central - 46;
  for (const std::size_t field : {header + 20, header + 24}) bytes.replace(field, 4, "\xf0\xff\xff\x7f");
  expect_value_error(bytes, "lies outside the file");
}

// Central directory fields of one record, patched: each would make the container library misread
// the record (uninitialised memory, or an error after which it leaks its state).
TEST(ArchiveDamage, DirectoryFieldsTheContainerLibraryMisreadsAreRefused) {
  const struct {
    const char* record;
    std::size_t field;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"archive/data.pkl", 38, std::string("\x10\0\0\0", 4), "marked as a directory"},
      {"archive/version", 38, std::string("\x10\0\0\0", 4), "marked as a directory"},
      {"archive/version", 8, std::string("\x01\0", 2), "encrypted"},
  };
  for (const auto& c : cases) {
    std::string bytes = archive_to_bytes(ArchiveDict{{"w", at::ones({4})}});
    const auto central = bytes.rfind(c.record);
    ASSERT_NE(central, std::string::npos);
    bytes.replace(central - 46 + c.field, c.bytes.size(), c.bytes);
    expect_value_error(bytes, c.reason);
  }
  const std::string pickle = pickle_of(ArchiveValue(1));
  expect_value_error(assemble({{"data.pkl", pickle}, {".data/version", "x\n"}}), "unsupported archive version record");
  EXPECT_EQ(archive_from_bytes(assemble({{"data.pkl", pickle}, {".data/version", "10\n"}})), ArchiveValue(1));
}

TEST(ArchiveDamage, StoragesMustExistAndMatchTheirDeclaredSize) {
  const std::string pickle = pickle_of(ArchiveDict{{"w", at::ones({4})}});  // 4 floats: 16 bytes
  expect_value_error(assemble({{"data.pkl", pickle}}), "storage data/0 is missing");
  expect_value_error(assemble({{"data.pkl", pickle}, {"data/0", std::string(12, '\0')}}),
                     "storage data/0 holds 12 bytes, but its declared size needs 16");
  expect_value_error(assemble({{"data/0", std::string(16, '\0')}}), "data.pkl is missing");
  expect_value_error(assemble({{"data.pkl", pickle}, {"data/0", std::string(16, '\0')}}).substr(0, 100),
                     "zip directory");
  EXPECT_EQ(archive_from_bytes(assemble({{"data.pkl", pickle}, {"data/0", std::string(16, '\0')}})),
            ArchiveValue(ArchiveDict{{"w", at::zeros({4})}}));
}

TEST(ArchiveDamage, BooleanStoragesHoldOnlyZeroAndOne) {
  const std::string pickle = pickle_of(ArchiveDict{{"m", at::ones({2}, at::kBool)}});
  expect_value_error(assemble({{"data.pkl", pickle}, {"data/0", std::string("\x01\x02", 2)}}), "not booleans");
}

TEST(ArchiveDamage, TheArchiveFolderNameIsFree) {
  // Python names the folder after the file; the reader takes whatever the first record uses.
  std::string bytes = archive_to_bytes(ArchiveDict{{"w", at::ones({4})}});
  std::size_t at = 0;
  while ((at = bytes.find("archive/", at)) != std::string::npos) bytes.replace(at, 7, "weights");
  EXPECT_EQ(archive_from_bytes(bytes), ArchiveValue(ArchiveDict{{"w", at::ones({4})}}));
}

}  // namespace
}  // namespace ldv::models::io::test
