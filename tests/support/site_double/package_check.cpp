#include "tests/support/site_double/package_check.h"

#include <system_error>

#include "project_system/packages.h"
#include "project_system/zip_safe.h"

namespace ldv::site_double {

std::optional<ApiFailure> check_uploaded_package(const std::filesystem::path& package_file, bool verify) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(package_file, ec);
  if (ec || size == 0) return ApiFailure{400, "invalid_package", "The package file is empty."};
  if (!verify) return std::nullopt;
  try {
    // The site takes only signed packages, with the same archive limits the importer applies.
    projects::verify_package(package_file, /*allow_unsigned=*/false);
  } catch (const projects::UnsafeZipMemberError& error) {
    return ApiFailure{400, error.code(), error.what()};
  } catch (const projects::UnsignedPackageError&) {
    return ApiFailure{400, "unsigned_package", "Packages must be signed."};
  } catch (const projects::InvalidPackageSignatureError& error) {
    return ApiFailure{400, "invalid_signature", error.what()};
  } catch (const std::exception& error) {
    return ApiFailure{400, "invalid_package", error.what()};
  }
  return std::nullopt;
}

}  // namespace ldv::site_double
