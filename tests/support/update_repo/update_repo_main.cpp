// ldv_test_update_repo: writes a signed update repository into a site double's data directory
// (served under /app-updates/), for the end-to-end update test of the installed app. Test-only.
//
//   ldv_test_update_repo --data SITE_DATA --root-out ROOT_JSON [--tamper] [--ship-root ENTRY] ARCHIVE...
//
// Each ARCHIVE is signed as a target named after its file. --tamper serves every target with one
// byte changed (the signed hashes stay those of the real file). ROOT_JSON receives the trusted
// root metadata that the installation ships; --ship-root first puts the same root into every
// ARCHIVE as ENTRY, as a real release carries its trust anchor.
#include <ctime>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <string>
#include <vector>

#include "common/fs.h"
#include "project_system/zip_archive.h"
#include "tests/desktop_app/updater/tuf_test_repo.h"
#include "tests/support/site_double/site_double.h"

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The repository builder stages files in the temporary directory under this process's id.
void remove_staging() {
  const std::string prefix = "ldv-tuf-stage-" + std::to_string(::getpid()) + "-";
  std::error_code ec;
  for (fs::directory_iterator it(fs::temp_directory_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// Rewrites `archive` with `name` holding `bytes` (replacing a member of that name).
void add_member(const fs::path& archive, const std::string& name, const std::string& bytes) {
  std::vector<ldv::projects::ZipMember> members;
  {
    const ldv::projects::ZipReader reader = ldv::projects::ZipReader::open(archive);
    for (const ldv::projects::ZipEntry& entry : reader.entries()) {
      if (entry.is_directory() || entry.name == name) continue;
      ldv::projects::ZipMember member{entry.name, {}, std::nullopt};
      reader.read(entry, [&](std::string_view chunk) { member.data.append(chunk); });
      members.push_back(std::move(member));
    }
  }
  members.push_back({name, bytes, std::nullopt});
  ldv::projects::write_zip(archive, members, std::time(nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path data;
  fs::path root_out;
  bool tamper = false;
  std::string ship_root;
  std::vector<fs::path> archives;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (arg == "--root-out" && i + 1 < argc) {
      root_out = argv[++i];
    } else if (arg == "--tamper") {
      tamper = true;
    } else if (arg == "--ship-root" && i + 1 < argc) {
      ship_root = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      archives.emplace_back(arg);
    } else {
      std::cerr << "usage: ldv_test_update_repo --data SITE_DATA --root-out ROOT_JSON [--tamper] [--ship-root ENTRY] ARCHIVE...\n";
      return 2;
    }
  }
  if (data.empty() || root_out.empty() || archives.empty()) {
    std::cerr << "usage: ldv_test_update_repo --data SITE_DATA --root-out ROOT_JSON [--tamper] [--ship-root ENTRY] ARCHIVE...\n";
    return 2;
  }
  try {
    ldv::site_double::SiteOptions options;
    options.data_dir = data;
    ldv::site_double::SiteDouble site(options);  // not started: only its files are written
    ldv::tuf::test::TestRepo repo(site);
    const std::string root = repo.publish_root();
    if (!ship_root.empty()) {
      for (const fs::path& archive : archives) add_member(archive, ship_root, root);
    }
    for (const fs::path& archive : archives) {
      const std::string name = archive.filename().string();
      std::string bytes = ldv::read_file_bytes(archive);
      repo.files[name] = bytes;
      if (tamper && !bytes.empty()) {
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
        repo.served_overrides[name] = bytes;
      }
    }
    repo.publish();
    fs::create_directories(root_out.parent_path());
    ldv::write_file_bytes(root_out, root);
  } catch (const std::exception& e) {
    remove_staging();
    std::cerr << "ldv_test_update_repo: " << e.what() << "\n";
    return 1;
  }
  remove_staging();
  return 0;
}
