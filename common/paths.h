#pragma once
// The filesystem roots, computed once at first use and fixed for the process.
//
// A packaged build is one whose install root carries the marker file "packaging/packaged"
// (written by the install step, never present in a source tree). The install root is searched
// at the executable's directory and at <exe dir>/../share/ludovane. Without a marker, the
// build is a development build: the install root and the data root are both the source tree
// the program was built from (the directory that holds desktop_app/).
#include <filesystem>

namespace ldv::paths {

bool is_packaged_build();
const std::filesystem::path& PROJECT_ROOT();  // code and shipped resources, read-only
const std::filesystem::path& DATA_ROOT();     // user data, writable
std::filesystem::path PROJECTS_DIR();         // DATA_ROOT/projects
std::filesystem::path CAPTURES_DIR();         // DATA_ROOT/captures
std::filesystem::path UPDATE_ROOT_JSON();     // PROJECT_ROOT/packaging/root.json

// How the roots are chosen, given the executable's directory, the source tree the build came
// from and the per-user data directory. Exposed so the choice can be tested without installing.
struct RootChoice {
  std::filesystem::path project_root;
  std::filesystem::path data_root;
  bool packaged = false;
};
RootChoice choose_roots(const std::filesystem::path& executable_dir, const std::filesystem::path& source_root,
                        const std::filesystem::path& user_data_root);
// The platform's per-user application data directory for "Ludovane".
std::filesystem::path user_data_root();

// Tests point the roots at temporary directories before anything reads them.
void set_roots_for_testing(const std::filesystem::path& project_root,
                           const std::filesystem::path& data_root);

}  // namespace ldv::paths
