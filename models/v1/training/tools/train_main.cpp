// ldv-train: trains a policy from a configuration file without the desktop application.
//   ldv-train --config PATH
// Exit status: 0 after the last epoch, 1 when training fails, 2 for a wrong command line.
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "models/v1/features/torch_runtime.h"
#include "models/v1/training/loop/trainer.h"

namespace {

constexpr std::string_view PROGRAM = "ldv-train";
constexpr std::string_view USAGE = "usage: ldv-train [-h] --config CONFIG\n";

void print_help() {
  std::cout << USAGE << "\nTrain a GamePolicyModel from a config JSON.\n\n"
            << "options:\n"
            << "  -h, --help       show this help message and exit\n"
            << "  --config CONFIG  Path to config.json.\n";
}

int usage_error(const std::string& message) {
  std::cerr << USAGE << PROGRAM << ": error: " << message << "\n";
  return 2;
}

// Error texts may span lines (nested causes); the command reports them on one.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  ldv::models::v1::ensure_passive_omp_wait(argv);
  std::optional<std::string> config;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      print_help();
      return 0;
    }
    if (arg == "--config") {
      if (i + 1 >= argc) return usage_error("argument --config: expected one argument");
      config = argv[++i];
    } else if (arg.rfind("--config=", 0) == 0) {
      config = std::string(arg.substr(9));
    } else {
      return usage_error("unrecognized arguments: " + std::string(arg));
    }
  }
  if (!config) return usage_error("the following arguments are required: --config");

  try {
    ldv::models::v1::prepare_torch_runtime();
    ldv::models::v1::run_training_command(*config);
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << PROGRAM << ": error: " << one_line(error.what()) << std::endl;
    return 1;
  }
  return 0;
}
