// The archive safety rules, run on crafted archives read back through ZipReader, so that what the
// rules judge is what the headers on disk declare.
#include "project_system/zip_safe.h"

#include <gtest/gtest.h>

#include "tests/project_system/store_test_support.h"
#include "tests/project_system/zip_test_writer.h"

namespace ldv::projects {
namespace {

namespace fs = std::filesystem;
using ldv::test::TempDir;
using namespace ldv::projects::testing;

const std::set<std::string> PACKAGE_EXTENSIONS = {".pt", ".sig", ".json"};

struct Outcome {
  std::string code;  // "" when the archive passes
  std::string message;
};

Outcome check_archive(const std::vector<RawZipEntry>& entries, const ZipLimits& limits = {},
                      const std::optional<std::set<std::string>>& extensions = PACKAGE_EXTENSIONS) {
  TempDir dir;
  write_raw_zip(dir.path() / "a.zip", entries);
  const ZipReader reader = ZipReader::open(dir.path() / "a.zip");
  try {
    assert_safe_archive(reader.entries(), limits, extensions);
    return {};
  } catch (const UnsafeZipMemberError& e) {
    return {e.code(), e.what()};
  }
}

RawZipEntry file(std::string name, std::string_view content = "{}") { return deflated_entry(std::move(name), content); }

RawZipEntry with_type(std::string name, std::uint32_t mode) {
  RawZipEntry e = file(std::move(name));
  e.external_attributes = mode << 16;
  return e;
}

RawZipEntry declared(std::string name, std::uint32_t uncompressed, std::uint32_t compressed) {
  RawZipEntry e = stored_entry(std::move(name), "");
  e.uncompressed_size = uncompressed;
  e.compressed_size = compressed;
  return e;
}

TEST(AssertSafeArchive, RefusesEachUnsafeShape) {
  struct Case {
    const char* what;
    std::vector<RawZipEntry> entries;
    std::string code;
    std::string message;
  };
  RawZipEntry encrypted = file("package.json");
  encrypted.flags = 1;
  RawZipEntry bzip2 = file("package.json");
  bzip2.method = 12;
  RawZipEntry encrypted_bzip2 = file("package.json");
  encrypted_bzip2.method = 12;
  encrypted_bzip2.flags = 1;
  const std::string unsafe = "unsafe_archive_path";
  const std::vector<Case> cases = {
      {"parent escape", {file("../evil.json")}, unsafe, "Unsafe archive path: '../evil.json'"},
      {"nested parent escape", {file("trained_models/../../evil.pt")}, unsafe, ""},
      {"absolute", {file("/etc/evil.json")}, unsafe, "Unsafe archive path: '/etc/evil.json'"},
      {"drive letter", {file("C:evil.json")}, unsafe, ""},
      {"drive path", {file("c:/evil.json")}, unsafe, ""},
      {"colon later in the name", {file("trained_models/a:b/model.pt")}, unsafe, ""},
      {"backslash", {file("trained_models\\..\\evil.pt")}, unsafe, ""},
      {"NUL byte", {file(std::string("model.pt\0.json", 14))}, unsafe, ""},
      {"dot component", {file("./package.json")}, unsafe, ""},
      {"double slash", {file("trained_models//a/model.pt")}, unsafe, ""},
      {"dot-dot inside", {file("trained_models/x/../model.pt")}, unsafe, ""},
      {"empty name", {file("")}, unsafe, "Unsafe archive path: ''"},
      {"symbolic link", {with_type("trained_models/a/model.pt", 0120777)}, "unsafe_archive_entry",
       "ZIP archive contains unsafe entry types"},
      {"character device", {with_type("a.json", 0020644)}, "unsafe_archive_entry", ""},
      {"block device", {with_type("a.json", 0060644)}, "unsafe_archive_entry", ""},
      {"FIFO", {with_type("a.json", 0010644)}, "unsafe_archive_entry", ""},
      {"socket", {with_type("a.json", 0140644)}, "unsafe_archive_entry", ""},
      {"symbolic link directory", {with_type("trained_models/", 0120777)}, "unsafe_archive_entry", ""},
      {"duplicate", {file("a.json"), file("b.json"), file("a.json")}, "duplicate_archive_entry",
       "ZIP archive contains duplicate entries"},
      {"names equal after case folding", {file("trained_models/Run/model.pt"), file("trained_models/run/MODEL.pt")},
       "duplicate_archive_entry", ""},
      {"non-ASCII case folding", {file("\xc3\x89t\xc3\xa9.json"), file("\xc3\xa9t\xc3\xa9.json")},
       "duplicate_archive_entry", ""},
      {"encrypted", {encrypted}, "encrypted_archive", "Encrypted ZIP entries are not allowed"},
      {"encryption checked before the method", {encrypted_bzip2}, "encrypted_archive", ""},
      {"bzip2", {bzip2}, "unsupported_compression_method", "Unsupported ZIP compression method"},
      {"disallowed type", {file("notes.txt")}, "unsupported_archive_file_type",
       "Disallowed archive file type: 'notes.txt'"},
      {"no extension", {file("trained_models/a/model")}, "unsupported_archive_file_type", ""},
      {"leading dot is not an extension", {file("trained_models/a/.pt")}, "unsupported_archive_file_type", ""},
      {"zero compressed size with content", {declared("a.json", 5, 0)}, "unsafe_compression_ratio",
       "ZIP compression ratio is too high"},
      // The first failure in archive order wins.
      {"first failure wins", {file("notes.txt"), file("../x.json")}, "unsupported_archive_file_type", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome got;
    try {
      got = check_archive(c.entries);
    } catch (const ZipArchiveError& e) {
      got.code = std::string("ZipArchiveError: ") + e.what();
    }
    EXPECT_EQ(got.code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(got.message, c.message);
    }
  }
}

TEST(AssertSafeArchive, AcceptsPackageShapes) {
  RawZipEntry made_elsewhere = file("keybinds.json");
  made_elsewhere.external_attributes = 0x20;  // MS-DOS archive bit, no Unix type
  made_elsewhere.made_by_system = 0;
  const std::vector<RawZipEntry> entries = {
      file("package.json"),
      made_elsewhere,
      stored_entry("trained_models/", ""),
      stored_entry("trained_models/run_1/", ""),
      stored_entry("trained_models/run_1/", ""),  // directory entries may repeat
      file("trained_models/run_1/MODEL.PT", "weights"),
      file("trained_models/run_1/trained_model.json"),
      file("trained_models/r\xc3\xa9sum\xc3\xa9/model.pt"),
      declared("trained_models/empty/model.pt", 0, 0),
      file("manifest.json"),
      file("manifest.sig", std::string(64, 's')),
  };
  EXPECT_EQ(check_archive(entries).code, "");
  // Without an extension set any file type passes.
  EXPECT_EQ(check_archive({file("notes.txt")}, {}, std::nullopt).code, "");
}

TEST(AssertSafeArchive, LimitsHoldAtTheirBoundsAndFailOnePast) {
  const std::uint32_t per_file = static_cast<std::uint32_t>(DEFAULT_MAX_PER_FILE_UNCOMPRESSED_BYTES);
  const std::uint32_t ratio_floor = per_file / 120;  // 629145600 / 120 = 5242880 exactly
  struct Case {
    const char* what;
    std::vector<RawZipEntry> entries;
    std::string code;
  };
  std::vector<RawZipEntry> at_count, past_count, dirs_count;
  for (int i = 0; i < 2000; ++i) at_count.push_back(declared("f" + std::to_string(i) + ".json", 0, 0));
  past_count = at_count;
  past_count.push_back(declared("last.json", 0, 0));
  dirs_count = at_count;
  dirs_count.push_back(stored_entry("d/", ""));  // directory entries count too
  const std::uint32_t rest = static_cast<std::uint32_t>(DEFAULT_MAX_UNCOMPRESSED_BYTES) - per_file;
  const std::vector<Case> cases = {
      {"2000 entries", at_count, ""},
      {"2001 entries", past_count, "too_many_archive_files"},
      {"2000 files and a directory", dirs_count, "too_many_archive_files"},
      {"per-file at the limit, ratio exactly 120", {declared("m.pt", per_file, ratio_floor)}, ""},
      {"per-file one past", {declared("m.pt", per_file + 1, ratio_floor + 1)}, "archive_entry_too_large"},
      {"total at the limit", {declared("a.pt", per_file, ratio_floor), declared("b.pt", rest, rest)}, ""},
      {"total one past", {declared("a.pt", per_file, ratio_floor), declared("b.pt", rest + 1, rest)},
       "archive_too_large"},
      {"ratio one past", {declared("m.pt", 121, 1)}, "unsafe_compression_ratio"},
      {"ratio just past", {declared("m.pt", per_file, ratio_floor - 1)}, "unsafe_compression_ratio"},
      {"ratio at 120", {declared("m.pt", 120, 1)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_archive(c.entries).code, c.code);
  }
}

TEST(AssertSafeArchive, CustomLimitsApply) {
  ZipLimits tight;
  tight.max_file_count = 2;
  tight.max_per_file_uncompressed_bytes = 100;
  tight.max_uncompressed_bytes = 150;
  tight.max_compression_ratio = 2;
  EXPECT_EQ(check_archive({file("a.json"), file("b.json")}, tight).code, "");
  EXPECT_EQ(check_archive({file("a.json"), file("b.json"), file("c.json")}, tight).code, "too_many_archive_files");
  EXPECT_EQ(check_archive({declared("a.json", 101, 100)}, tight).code, "archive_entry_too_large");
  EXPECT_EQ(check_archive({declared("a.json", 100, 100), declared("b.json", 51, 51)}, tight).code,
            "archive_too_large");
  EXPECT_EQ(check_archive({declared("a.json", 100, 50)}, tight).code, "");
  EXPECT_EQ(check_archive({declared("a.json", 100, 49)}, tight).code, "unsafe_compression_ratio");
}

TEST(IsSafeZipName, FollowsLexicalNormalisation) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/b.json", true},       {"a/", true},          {"a//", true},           {"package.json", true},
      {"trained_models/x/model.pt", true}, {"..a/b", true}, {"a/..b", true},   {"a..", true},
      {"", false},              {"./a", false},        {"a/./b", false},        {"a//b", false},
      {"a/../b", false},        {"../a", false},       {"..", false},           {".", false},
      {"a/..", false},          {"/a", false},         {"//a", false},          {"C:x", false},
      {"z:/x", false},          {"a\\b", false},       {std::string("a\0b", 3), false}, {"a/b:c", false},
      {"/", false},             {"./", false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_zip_name(name), safe) << "'" << name << "'";
}

TEST(SafeZipMember, ResolvesInsideTheRootAndRefusesEscapes) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  fs::create_directories(root / "trained_models");
  EXPECT_EQ(safe_zip_member("trained_models/a/model.pt", root), root / "trained_models/a/model.pt");

  try {
    safe_zip_member("../x.pt", root);
    ADD_FAILURE() << "no error";
  } catch (const UnsafeZipMemberError& e) {
    EXPECT_EQ(e.code(), "unsafe_archive_path");
    EXPECT_STREQ(e.what(), "Unsafe archive member name: '../x.pt'");
  }
  // A symbolic link inside the root that points out of it: the name is lexically fine, the
  // destination is not.
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", root / "trained_models" / "link");
  try {
    safe_zip_member("trained_models/link/model.pt", root);
    ADD_FAILURE() << "no error";
  } catch (const UnsafeZipMemberError& e) {
    EXPECT_EQ(e.code(), "unsafe_archive_path");
    EXPECT_STREQ(e.what(), "Archive member escapes destination: 'trained_models/link/model.pt'");
  }
  // A root reached through a symbolic link is still its own root.
  fs::create_directory_symlink(root, dir.path() / "alias");
  EXPECT_EQ(safe_zip_member("trained_models/b/model.pt", dir.path() / "alias"), root / "trained_models/b/model.pt");
}

TEST(IsUnsafeEntryType, LooksOnlyAtUnixTypeBits) {
  const std::vector<std::pair<std::uint32_t, bool>> cases = {
      {0, false},       {0x20, false},    {0100644u << 16, false}, {040755u << 16, false}, {0600u << 16, false},
      {0120777u << 16, true}, {0060600u << 16, true}, {0020600u << 16, true}, {0140600u << 16, true},
      {0010600u << 16, true},
  };
  for (const auto& [attributes, unsafe] : cases) {
    ZipEntry entry;
    entry.name = "a.json";
    entry.external_attributes = attributes;
    EXPECT_EQ(is_unsafe_entry_type(entry), unsafe) << std::oct << (attributes >> 16);
  }
}

}  // namespace
}  // namespace ldv::projects
