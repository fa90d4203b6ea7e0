#include "tests/support/site_double/package_check.h"

#include <system_error>

namespace ldv::site_double {

std::optional<ApiFailure> check_uploaded_package(const std::filesystem::path& package_file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(package_file, ec);
  if (ec || size == 0) return ApiFailure{400, "invalid_package", "The package file is empty."};
  return std::nullopt;
}

}  // namespace ldv::site_double
