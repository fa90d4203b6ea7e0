// ldv-play: a trained model plays a game window without the desktop app. The same live loop as
// the inference screen: grab, predict, execute; a pause key hands control back; Ctrl-C or SIGTERM
// stop it after the current frame with every key and button the agent held released.
//
//   ldv-play --model FILE (--window-id ID | --window QUERY) [--keybinds FILE] [--device NAME]
//            [--pause-key KEY] [--duration SECONDS] [--countdown SECONDS]
//            [--threshold SECTION=P1,P2,...]... [--max-mouse-delta N] [--allow-unfocused]
//            [--backbone-precision fp32|bf16|auto]
#include <csignal>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "game_input/key_codes.h"
#include "models/io/checkpoint_reader.h"
#include "models/v1/features/torch_runtime.h"
#include "models/v1/inference/inference_keybinds.h"
#include "models/v1/inference/live_runtime.h"
#include "models/v1/training/loop/device.h"
#include "recorder/capture/window_capture.h"
#include "recorder/keybinds_io.h"
#include "runtime/frame_pacing.h"
#include "runtime/live/live_loop.h"
#include "runtime/tools/play_settings.h"

namespace fs = std::filesystem;
using namespace ldv;

namespace {

runtime::LiveLoop* g_loop = nullptr;

void on_signal(int) {
  if (g_loop != nullptr) g_loop->stop();
}

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: ldv-play --model FILE (--window-id ID | --window QUERY) [--keybinds FILE] [--device NAME]\n"
               "                [--pause-key KEY] [--duration SECONDS] [--countdown SECONDS]\n"
               "                [--threshold SECTION=P1,P2,...]... [--max-mouse-delta N]\n"
               "                [--allow-unfocused] [--backbone-precision fp32|bf16|auto]\n\n"
               "Let a trained model play a game window.\n\n"
               "  --model FILE          saved model bundle or training checkpoint (.pt)\n"
               "  --window-id ID        the game window's id as the window list shows it\n"
               "  --window QUERY        a text matching exactly one window title\n"
               "  --keybinds FILE       bindings to play with (default: the trained ones with the\n"
               "                        saved model's binding overrides)\n"
               "  --device NAME         cpu, cuda, cuda:N or mps (default cpu)\n"
               "  --pause-key KEY       pauses and resumes the agent (default p)\n"
               "  --duration SECONDS    stop after this long (default: run until stopped)\n"
               "  --countdown SECONDS   wait before the agent acts (default 3)\n"
               "  --threshold S=P,...   probability thresholds of the keys of section S\n"
               "  --max-mouse-delta N   largest mouse move per frame in pixels\n"
               "  --pace fast|training  training (default): take frames at the rate the model's\n"
               "                        recordings were taken; fast: as fast as possible\n"
               "  --allow-unfocused     act even while the game window does not have the focus\n"
               "                        (by default the agent holds until the game is focused)\n"
               "  --backbone-precision fp32|bf16|auto\n"
               "                        number format of the visual feature model (default auto:\n"
               "                        bf16 where the processor computes it natively and a short\n"
               "                        measurement finds it faster, else fp32)\n");
}

struct Arguments {
  fs::path model;
  std::string window_id;
  std::string window_query;
  std::optional<fs::path> keybinds;
  std::string device = "cpu";
  std::string pause_key = "p";
  std::optional<double> duration;
  double countdown = 3.0;
  Json thresholds = Json::object();  // --threshold, checked against the model once it is loaded
  std::optional<std::int64_t> max_mouse_delta;
  bool allow_unfocused = false;
  runtime::PaceMode pace = runtime::PaceMode::Training;
  models::v1::BackbonePrecisionSetting backbone_precision = models::v1::BackbonePrecisionSetting::Auto;
};

double number_argument(const std::string& name, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value)) {
    throw play::UsageError(name + " expects a number, got " + quoted_literal(text) + ".");
  }
  return value;
}

runtime::PaceMode pace_argument(const std::string& value) {
  try {
    return runtime::parse_pace_mode(value);
  } catch (const ValueError&) {
    throw play::UsageError("--pace expects fast or training, got " + quoted_literal(value) + ".");
  }
}

Arguments parse(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(0);
    }
    if (arg == "--allow-unfocused") {
      args.allow_unfocused = true;
      continue;
    }
    if (i + 1 >= argc) throw play::UsageError("Missing value for " + arg + ".");
    const std::string value = argv[++i];
    if (arg == "--model") args.model = value;
    else if (arg == "--window-id") args.window_id = value;
    else if (arg == "--window") args.window_query = value;
    else if (arg == "--keybinds") args.keybinds = fs::path(value);
    else if (arg == "--device") args.device = value;
    else if (arg == "--pause-key") args.pause_key = value;
    else if (arg == "--duration") args.duration = number_argument(arg, value);
    else if (arg == "--countdown") args.countdown = std::max(0.0, number_argument(arg, value));
    else if (arg == "--max-mouse-delta") args.max_mouse_delta = static_cast<std::int64_t>(number_argument(arg, value));
    else if (arg == "--threshold") play::add_threshold_argument(args.thresholds, value);
    else if (arg == "--pace") args.pace = pace_argument(value);
    else if (arg == "--backbone-precision") args.backbone_precision = play::backbone_precision_argument(value);
    else throw play::UsageError("Unknown argument " + arg + ".");
  }
  if (args.model.empty() || (args.window_id.empty() == args.window_query.empty())) {
    usage(stderr);
    std::exit(2);
  }
  return args;
}

void say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  models::v1::ensure_passive_omp_wait(argv);
  try {
    const Arguments args = parse(argc, argv);
    models::v1::prepare_torch_runtime();

    // The trained keybinds and thresholds with the saved model's overrides, as the inference
    // screen plays it, unless the command line says otherwise; keybinds translated to this platform.
    play::PlaySources sources;
    sources.model = args.model;
    sources.keybinds = args.keybinds;
    sources.thresholds = args.thresholds;
    const play::PlaySettings settings =
        play::build_play_settings(sources, [](const std::string& line) { say("Warning: " + line); });
    if (settings.overrides_file) say("Applying the saved overrides in " + settings.overrides_file->string() + ".");
    const recorder::KeybindList& trained = settings.training_keybinds;
    auto [keybinds, unresolved] = recorder::normalize_keybinds_to_current_platform(settings.keybinds);
    if (!unresolved.empty()) {
      std::string names;
      for (const auto& [section, key] : unresolved) names += (names.empty() ? "" : ", ") + section + "/" + key;
      say("Warning: " + std::to_string(unresolved.size()) +
          " keybind(s) could not be mapped to this platform and will be skipped: " + names +
          ". Re-capture them in the Keybinds tab.");
    }
    say("Validating inference keybinds.");
    models::v1::validate_inference_keybinds(trained, keybinds);
    say("Resolving device '" + args.device + "'.");
    const c10::Device device = models::v1::resolve_device(args.device, "inference");
    say("Loading trained model " + args.model.string() + ".");
    models::v1::LiveRuntimeOptions options;
    options.status = say;
    options.max_mouse_delta_per_frame = args.max_mouse_delta;
    options.binary_thresholds = models::v1::binary_thresholds_to_json(settings.thresholds);
    options.backbone_precision = args.backbone_precision;
    auto runtime = models::v1::LiveInferenceRuntime::from_checkpoint(args.model, keybinds, device, options);

    recorder::WindowCapture capture(recorder::CaptureBackend::Screen, true);
    const recorder::WindowInfo window =
        args.window_id.empty() ? capture.get_window(args.window_query) : capture.get_window_by_id(args.window_id);

    runtime::LiveLoopOptions loop_options;
    loop_options.window_id = window.id;
    loop_options.window_label = window.title.empty() ? window.id : window.title;
    loop_options.countdown_s = args.countdown;
    loop_options.pause_key = input::get_keycode(input::KeyboardKey(args.pause_key));
    loop_options.max_duration_s = args.duration;
    loop_options.hold_while_unfocused = !args.allow_unfocused;
    loop_options.pace = args.pace;
    loop_options.status = say;
    loop_options.frame = [](std::int64_t frames, double seconds, std::int64_t actions) {
      if (frames % 25 != 0 && frames != 1) return;
      char line[160];
      std::snprintf(line, sizeof line, "Running  -  %lld frames  -  %.1f fps  -  %lld actions sent",
                    static_cast<long long>(frames), static_cast<double>(frames) / std::max(seconds, 1e-6),
                    static_cast<long long>(actions));
      say(line);
    };
    runtime::LiveLoop loop(*runtime, loop_options);
    g_loop = &loop;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    const runtime::LiveLoopResult result = loop.run();
    g_loop = nullptr;
    char summary[160];
    std::snprintf(summary, sizeof summary, "[play] %lld frames in %.1fs (%.1f fps), %lld actions sent",
                  static_cast<long long>(result.frames), result.seconds,
                  static_cast<double>(result.frames) / std::max(result.seconds, 1e-6),
                  static_cast<long long>(result.actions));
    say(summary);
    return 0;
  } catch (const play::UsageError& error) {
    std::cerr << "ldv-play: error: " << error.what() << std::endl;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "ldv-play: error: " << error.what() << std::endl;
    return 1;
  }
}
