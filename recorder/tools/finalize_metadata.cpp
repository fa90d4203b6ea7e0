// finalize_metadata: builds metadata.json and quality_index.json for a recording that was
// killed before it could (see recorder/metadata.h).
#include <iostream>
#include <string>
#include <vector>

#include "recorder/metadata.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return ldv::recorder::finalize_metadata_main(args, std::cout, std::cerr);
}
