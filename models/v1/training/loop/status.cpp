#include "models/v1/training/loop/status.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace ldv::models::v1 {

void emit_status(const std::string& line, const StatusCallback& status) {
  std::cout << line << std::endl;
  if (status) status(line);
}

std::string format_fixed(double value, int decimals) {
  // printf rounds the exact binary value correctly, which is what Python's formatting does too.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string text = buf;
  if (text == "nan" || text == "-nan") return "nan";
  return text;
}

double round_to(double value, int decimals) {
  // Same two steps as Python: correctly rounded decimal text, then the nearest double to it.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return std::strtod(buf, nullptr);
}

}  // namespace ldv::models::v1
