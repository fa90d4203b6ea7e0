// ldv-eval: evaluates a saved model on recorded datasets and writes the report.
//   ldv-eval --model FILE --dataset DIR [--dataset DIR ...] [--json OUT] [--html OUT]
//            [--all-frames] [--device cpu]
// Exit status: 0 after the report, 1 when the evaluation fails, 2 for a wrong command line.
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/v1/evaluation/evaluator.h"
#include "models/v1/features/torch_runtime.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PROGRAM = "ldv-eval";
constexpr std::string_view USAGE =
    "usage: ldv-eval [-h] --model MODEL --dataset DIR [--dataset DIR ...] [--json OUT] [--html OUT] [--all-frames] [--device DEVICE]\n";

void print_help() {
  std::cout << USAGE << "\nEvaluate a saved model against recorded actions.\n\n"
            << "options:\n"
            << "  -h, --help        show this help message and exit\n"
            << "  --model MODEL     Path to the saved model (.pt).\n"
            << "  --dataset DIR     Recorded dataset directory; repeat for several.\n"
            << "  --json OUT        Write the report as JSON to OUT.\n"
            << "  --html OUT        Write the report as a self-contained HTML page to OUT.\n"
            << "  --all-frames      Evaluate every frame, not only the validation tail of the\n"
            << "                    model's own datasets.\n"
            << "  --device DEVICE   Device to run the model on (default: cpu).\n";
}

int usage_error(const std::string& message) {
  std::cerr << USAGE << PROGRAM << ": error: " << message << "\n";
  return 2;
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

struct Args {
  std::optional<fs::path> model;
  std::vector<fs::path> datasets;
  std::optional<fs::path> json;
  std::optional<fs::path> html;
  bool all_frames = false;
  std::string device = "cpu";
};

}  // namespace

int main(int argc, char** argv) {
  ldv::models::v1::ensure_passive_omp_wait(argv);
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      print_help();
      return 0;
    }
    if (arg == "--all-frames") {
      args.all_frames = true;
      continue;
    }
    // Options with a value, as "--name VALUE" or "--name=VALUE".
    std::string name(arg);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "--model" && name != "--dataset" && name != "--json" && name != "--html" && name != "--device") {
      return usage_error("unrecognized arguments: " + std::string(arg));
    }
    if (!value) {
      if (i + 1 >= argc) return usage_error("argument " + name + ": expected one argument");
      value = argv[++i];
    }
    if (name == "--model") args.model = *value;
    else if (name == "--dataset") args.datasets.emplace_back(*value);
    else if (name == "--json") args.json = *value;
    else if (name == "--html") args.html = *value;
    else args.device = *value;
  }
  if (!args.model || args.datasets.empty()) {
    std::string missing = args.model ? "" : "--model";
    if (args.datasets.empty()) missing += std::string(missing.empty() ? "" : ", ") + "--dataset";
    return usage_error("the following arguments are required: " + missing);
  }

  try {
    namespace v1 = ldv::models::v1;
    v1::prepare_torch_runtime();
    v1::EvaluationOptions options;
    options.dataset_dirs = args.datasets;
    options.all_frames = args.all_frames;
    options.device = args.device;
    options.status = [](const std::string& line) { std::cerr << line << "\n"; };
    const ldv::Json report = v1::evaluate_model(*args.model, options);
    v1::write_evaluation_files(report, args.json.value_or(fs::path()), args.html.value_or(fs::path()));
    std::cout << v1::report_to_text(report);
    if (args.json) std::cout << "Wrote " << args.json->string() << "\n";
    if (args.html) std::cout << "Wrote " << args.html->string() << "\n";
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << PROGRAM << ": error: " << one_line(error.what()) << std::endl;
    return 1;
  }
  return 0;
}
