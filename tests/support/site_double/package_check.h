#pragma once
// What the double checks in an uploaded package beyond its digest. Today only that it is not
// empty; the archive rules (entry count, sizes, compression ratio, member names) and the signed
// manifest are to be checked here too, so that publishing tests see the site refuse bad packages.
#include <filesystem>
#include <optional>

#include "tests/support/site_double/site_store.h"

namespace ldv::site_double {

// Nothing when the package may be stored; otherwise the refusal to send (400 with a code).
std::optional<ApiFailure> check_uploaded_package(const std::filesystem::path& package_file);

}  // namespace ldv::site_double
