#pragma once
// What the double checks in an uploaded package beyond its digest: never empty, and, when the
// double is asked to check packages as the site does (SiteOptions::verify_packages), the archive
// limits, the descriptor and the signed manifest of a schema 2 package.
#include <filesystem>
#include <optional>

#include "tests/support/site_double/site_store.h"

namespace ldv::site_double {

// Nothing when the package may be stored; otherwise the refusal to send (400 with a code).
std::optional<ApiFailure> check_uploaded_package(const std::filesystem::path& package_file, bool verify = false);

}  // namespace ldv::site_double
