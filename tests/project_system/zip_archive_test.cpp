// The ZIP reader reports entries exactly as declared and never delivers more than declared; the
// writer produces deflated 0600 regular members that other tools accept, and leaves nothing behind
// when it fails.
#include "project_system/zip_archive.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/project_system/store_test_support.h"
#include "tests/project_system/zip_test_writer.h"

namespace ldv::projects {
namespace {

namespace fs = std::filesystem;
using ldv::test::read_text;
using ldv::test::TempDir;
using ldv::test::tree_listing;
using ldv::test::write_text;
using namespace ldv::projects::testing;

std::string read_in_chunks(const ZipReader& reader, const ZipEntry& entry, std::size_t chunk_size,
                           std::size_t* largest_chunk = nullptr) {
  std::string out;
  reader.read(entry, [&](std::string_view chunk) {
    if (largest_chunk) *largest_chunk = std::max(*largest_chunk, chunk.size());
    out.append(chunk);
  }, chunk_size);
  return out;
}

TEST(ZipReader, ReportsEntriesAsTheCentralDirectoryDeclaresThem) {
  TempDir dir;
  RawZipEntry odd = stored_entry(std::string("we\0ird\\name.json", 16), "{}");
  odd.flags = 0x0808;  // UTF-8 names, data descriptor
  odd.external_attributes = 0120777u << 16;
  RawZipEntry folder = stored_entry("trained_models/", "");
  folder.external_attributes = (040755u << 16) | 0x10;
  write_raw_zip(dir.path() / "a.zip", {deflated_entry("package.json", "{\"a\": 1}\n"), odd, folder});

  const ZipReader reader = ZipReader::open(dir.path() / "a.zip");
  const auto& entries = reader.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "package.json");
  EXPECT_EQ(entries[0].compression_method, 8);
  EXPECT_EQ(entries[0].uncompressed_size, 9u);
  EXPECT_EQ(entries[0].compressed_size, 14u);
  EXPECT_EQ(entries[0].crc, zip_crc32("{\"a\": 1}\n"));
  EXPECT_EQ(entries[0].external_attributes, 0100644u << 16);
  EXPECT_FALSE(entries[0].is_directory());
  // The raw name keeps its NUL byte and backslash: the safety rules must see what was written.
  EXPECT_EQ(entries[1].name, std::string("we\0ird\\name.json", 16));
  EXPECT_EQ(entries[1].flags, 0x0808);
  EXPECT_EQ(entries[1].external_attributes, 0120777u << 16);
  EXPECT_TRUE(entries[2].is_directory());
  EXPECT_EQ(entries[2].index, 2u);
  EXPECT_EQ(reader.find("trained_models/"), &entries[2]);
  EXPECT_EQ(reader.find("missing.json"), nullptr);
}

TEST(ZipReader, Zip64HeadersDeclareSizesBeyond4GiB) {
  TempDir dir;
  RawZipEntry huge = stored_entry("trained_models/a/model.pt", "");
  huge.uncompressed_size = 5ull << 30;  // declared only; nothing that large exists
  huge.compressed_size = 0;
  huge.flags = 0x0800;
  write_raw_zip(dir.path() / "a.zip", {deflated_entry("package.json", "{}\n"), huge}, /*zip64=*/true);
  const ZipReader reader = ZipReader::open(dir.path() / "a.zip");
  ASSERT_EQ(reader.entries().size(), 2u);
  EXPECT_EQ(reader.read_all(reader.entries()[0]), "{}\n");
  EXPECT_EQ(reader.entries()[1].uncompressed_size, 5ull << 30);
  EXPECT_EQ(reader.entries()[1].flags, 0x0800);
}

TEST(ZipReader, EncryptionBitIsReported) {
  TempDir dir;
  RawZipEntry secret = stored_entry("secret.json", "xxxxxxxxxxxxxxxx");
  secret.flags = 1;
  write_raw_zip(dir.path() / "a.zip", {secret});
  const ZipReader reader = ZipReader::open(dir.path() / "a.zip");
  EXPECT_EQ(reader.entries().at(0).flags & 1, 1);
  EXPECT_THROW(reader.read_all(reader.entries()[0]), ZipArchiveError);
}

TEST(ZipReader, StreamsStoredAndDeflatedMembersInBoundedChunks) {
  TempDir dir;
  std::string big;
  for (int i = 0; i < 70000; ++i) big += static_cast<char>('a' + i % 23);
  write_raw_zip(dir.path() / "a.zip", {stored_entry("s.json", "stored bytes"), deflated_entry("d.pt", big),
                                        stored_entry("empty.json", "")});
  const ZipReader reader = ZipReader::open(dir.path() / "a.zip");
  std::size_t largest = 0;
  EXPECT_EQ(read_in_chunks(reader, reader.entries()[0], 5, &largest), "stored bytes");
  EXPECT_LE(largest, 5u);
  largest = 0;
  EXPECT_EQ(read_in_chunks(reader, reader.entries()[1], 4096, &largest), big);
  EXPECT_LE(largest, 4096u);
  EXPECT_EQ(reader.read_all(reader.entries()[2]), "");
}

TEST(ZipReader, DataThatDisagreesWithItsHeadersFails) {
  struct Case {
    const char* what;
    RawZipEntry entry;
  };
  const std::string content(1000, 'x');
  std::vector<Case> cases;
  {
    RawZipEntry e = deflated_entry("m.pt", content);
    e.uncompressed_size = 10;  // inflates far past what it declares
    cases.push_back({"deflate past declared size", e});
  }
  {
    RawZipEntry e = stored_entry("m.pt", content);
    e.uncompressed_size = 10;
    cases.push_back({"stored past declared size", e});
  }
  {
    RawZipEntry e = deflated_entry("m.pt", content);
    e.uncompressed_size = 2000;
    cases.push_back({"deflate ends short", e});
  }
  {
    RawZipEntry e = deflated_entry("m.pt", content);
    e.crc ^= 1;
    cases.push_back({"bad CRC (deflate)", e});
  }
  {
    RawZipEntry e = stored_entry("m.pt", content);
    e.crc ^= 0x80000000u;
    cases.push_back({"bad CRC (stored)", e});
  }
  {
    RawZipEntry e = deflated_entry("m.pt", content);
    e.data[e.data.size() / 2] ^= 0x20;
    cases.push_back({"corrupted data", e});
  }
  {
    RawZipEntry e = deflated_entry("m.pt", content);
    e.data.resize(e.data.size() / 2);
    e.compressed_size = static_cast<std::uint32_t>(e.data.size());
    cases.push_back({"deflate stream cut off", e});
  }
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir.path() / "case.zip";
    write_raw_zip(path, {c.entry});
    const ZipReader reader = ZipReader::open(path);
    const ZipEntry& entry = reader.entries().at(0);
    std::uint64_t delivered = 0;
    EXPECT_THROW(reader.read(entry, [&](std::string_view chunk) { delivered += chunk.size(); }, 7), ZipArchiveError);
    EXPECT_LE(delivered, entry.uncompressed_size);
  }
}

TEST(ZipReader, MissingAndNonArchiveFiles) {
  TempDir dir;
  EXPECT_THROW(ZipReader::open(dir.path() / "absent.zip"), FileNotFoundError);
  write_text(dir.path() / "text.zip", "this is not a zip archive at all");
  EXPECT_THROW(ZipReader::open(dir.path() / "text.zip"), ZipArchiveError);
  write_text(dir.path() / "empty.zip", "");
  EXPECT_THROW(ZipReader::open(dir.path() / "empty.zip"), ZipArchiveError);
  EXPECT_THROW(ZipReader::open(dir.path()), ZipArchiveError);
}

// Every prefix of a small archive, and every single-byte corruption of it: opening or reading fails
// with a ZipArchiveError or yields exactly the declared, CRC-checked bytes; nothing crashes.
TEST(ZipReader, TruncatedOrDamagedArchivesFailCleanly) {
  TempDir dir;
  const std::string bytes = zip_bytes({deflated_entry("package.json", "{\"name\": \"x\"}\n"),
                                       stored_entry("trained_models/a/model.pt", "PTDATA")});
  const fs::path path = dir.path() / "cut.zip";
  auto try_all = [&](std::string_view data) -> bool {
    write_bytes(path, data);
    try {
      const ZipReader reader = ZipReader::open(path);
      for (const ZipEntry& entry : reader.entries()) {
        const std::string got = reader.read_all(entry);
        EXPECT_EQ(got.size(), entry.uncompressed_size);
        EXPECT_EQ(zip_crc32(got), entry.crc);
      }
      return true;
    } catch (const ZipArchiveError&) {
      return false;
    }
  };
  ASSERT_TRUE(try_all(bytes));
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE("prefix " + std::to_string(n));
    EXPECT_FALSE(try_all(std::string_view(bytes).substr(0, n)));
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    SCOPED_TRACE("flipped byte " + std::to_string(i));
    std::string damaged = bytes;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    try_all(damaged);
  }
}

// ---- writer ----

struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool have_tool(const std::string& name) { return run("command -v " + name).status == 0; }

std::vector<ZipMember> sample_members(const fs::path& model_file) {
  std::string model;
  for (int i = 0; i < 200000; ++i) model += static_cast<char>(i * 7 % 251);
  write_text(model_file, model);
  return {
      {"package.json", "{\n  \"name\": \"Caf\xc3\xa9\"\n}\n", std::nullopt},
      {"keybinds.json", "[]\n", std::nullopt},
      {"trained_models/run_1/model.pt", "", model_file},
      {"trained_models/run_1/trained_model.json", std::string(5000, 'z'), std::nullopt},
      {"empty.json", "", std::nullopt},
  };
}

TEST(WriteZip, WritesMembersInOrderDeflatedWithMode0600) {
  TempDir dir;
  const auto members = sample_members(dir.path() / "src" / "model.bin");
  const fs::path out = dir.path() / "out.ldvp";
  write_zip(out, members, 1700000000);

  const ZipReader reader = ZipReader::open(out);
  ASSERT_EQ(reader.entries().size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].name);
    const ZipEntry& entry = reader.entries()[i];
    EXPECT_EQ(entry.name, members[i].name);
    EXPECT_FALSE(entry.is_directory());
    EXPECT_EQ(entry.compression_method, 8);
    EXPECT_EQ(entry.flags & 1, 0);
    EXPECT_EQ(entry.external_attributes, 0600u << 16);
    const std::string expected = members[i].source_file ? read_text(*members[i].source_file) : members[i].data;
    EXPECT_EQ(reader.read_all(entry), expected);
  }
  EXPECT_EQ(tree_listing(dir.path()), (std::set<std::string>{"out.ldvp", "src", "src/model.bin"}));
}

TEST(WriteZip, UnzipAndPythonAcceptTheArchive) {
  TempDir dir;
  const auto members = sample_members(dir.path() / "model.bin");
  const fs::path out = dir.path() / "out.ldvp";
  const std::time_t stamp = 1700000000;
  write_zip(out, members, stamp);

  if (have_tool("unzip")) {
    const CommandResult unzip = run("unzip -t '" + out.string() + "'");
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
  }
  if (!have_tool("python3")) GTEST_SKIP() << "python3 not installed";
  std::tm local{};
  localtime_r(&stamp, &local);
  const std::string script = dir.path() / "check.py";
  write_text(script,
             "import sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "assert z.testzip() is None\n"
             "for i in z.infolist():\n"
             "    print(i.filename, i.compress_type, oct(i.external_attr >> 16), i.create_system,\n"
             "          '%04d-%02d-%02dT%02d:%02d:%02d' % i.date_time, len(z.read(i)), i.is_dir())\n");
  const CommandResult py = run("python3 '" + script + "' '" + out.string() + "'");
  ASSERT_EQ(py.status, 0) << py.output;
  char when[64];
  std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec / 2 * 2);
  std::string expected;
  for (const ZipMember& m : members) {
    const std::size_t size = m.source_file ? read_text(*m.source_file).size() : m.data.size();
    expected += m.name + " 8 0o600 3 " + when + " " + std::to_string(size) + " False\n";
  }
  EXPECT_EQ(py.output, expected);
}

TEST(WriteZip, CheckSeesTheFinishedTemporarySibling) {
  TempDir dir;
  const fs::path out = dir.path() / "out.ldvp";
  fs::path seen;
  write_zip(out, {{"a.json", "{}", std::nullopt}}, 1700000000, [&](const fs::path& finished) {
    seen = finished;
    EXPECT_EQ(finished.parent_path(), out.parent_path());
    EXPECT_NE(finished, out);
    EXPECT_FALSE(fs::exists(out));
    const ZipReader reader = ZipReader::open(finished);
    ASSERT_EQ(reader.entries().size(), 1u);
    EXPECT_EQ(reader.read_all(reader.entries()[0]), "{}");
  });
  EXPECT_FALSE(seen.empty());
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_EQ(tree_listing(dir.path()), std::set<std::string>{"out.ldvp"});
}

TEST(WriteZip, FailuresLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    bool refuse_in_check;
  };
  const std::vector<Case> cases = {
      {"check refuses", {{"a.json", "{}", std::nullopt}}, true},
      {"missing source file", {{"a.json", "{}", std::nullopt}, {"m.pt", "", fs::path("/nonexistent/model.pt")}}, false},
      {"duplicate member", {{"a.json", "{}", std::nullopt}, {"a.json", "[]", std::nullopt}}, false},
      {"directory member", {{"trained_models/", "", std::nullopt}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_text(dir.path() / "previous.ldvp", "old package");
    const auto before = tree_listing(dir.path());
    std::function<void(const fs::path&)> check;
    if (c.refuse_in_check) check = [](const fs::path&) { throw std::runtime_error("too large"); };
    EXPECT_ANY_THROW(write_zip(dir.path() / "new.ldvp", c.members, 1700000000, check));
    EXPECT_EQ(tree_listing(dir.path()), before);
    // An existing output is untouched by a failed write.
    EXPECT_ANY_THROW(write_zip(dir.path() / "previous.ldvp", c.members, 1700000000, check));
    EXPECT_EQ(read_text(dir.path() / "previous.ldvp"), "old package");
    EXPECT_EQ(tree_listing(dir.path()), before);
  }
}

TEST(WriteZip, ReplacesAnExistingFileAndWritesAnEmptyArchive) {
  TempDir dir;
  const fs::path out = dir.path() / "out.ldvp";
  write_text(out, "old");
  write_zip(out, {{"b.json", "[1]", std::nullopt}}, 1700000000);
  EXPECT_EQ(ZipReader::open(out).entries().at(0).name, "b.json");
  write_zip(dir.path() / "none.ldvp", {}, 1700000000);
  EXPECT_TRUE(ZipReader::open(dir.path() / "none.ldvp").entries().empty());
  EXPECT_EQ(tree_listing(dir.path()), (std::set<std::string>{"none.ldvp", "out.ldvp"}));
}

}  // namespace
}  // namespace ldv::projects
