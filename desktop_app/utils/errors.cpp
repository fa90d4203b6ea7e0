#include "desktop_app/utils/errors.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "common/errors.h"
#include "common/text.h"

namespace ldv::errors {

namespace {

// Python module name of the tensor library's Apple GPU back end; it appears in MPS failures.
constexpr std::string_view MPS_MODULE = "torch.backends.mps";

constexpr std::array<std::string_view, 8> GPU_MARKERS = {
    "cuda", "cudnn", "cublas", "nvidia", "no kernel image", "gpu", "mps is not available", MPS_MODULE};

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return contains(text, needle); });
}

std::string lower(std::string_view text) {
  try {
    return to_lower(text);
  } catch (...) {
    // Not valid UTF-8: the markers are ASCII, so an ASCII mapping finds them just as well.
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
  }
}

std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out += '\n';
    out += part;
    first = false;
  }
  return out;
}

GpuErrorInfo out_of_memory() {
  return {"GPU Out of Memory",
          lines({"Your GPU ran out of memory while running the model.", "", "What you can try:",
                 "• Close other GPU-heavy apps (games, browsers, video editors).",
                 "• Use a smaller model tier or a lower batch size.",
                 "• Switch the device to CPU to keep working (slower, but it uses system RAM)."})};
}

GpuErrorInfo not_supported() {
  return {"GPU Not Supported",
          lines({"Your NVIDIA GPU isn't supported by this version's CUDA build — the card is likely "
                 "newer (or older) than what this build can run.",
                 "", "What you can try:",
                 "• Update to the latest version of the app — it may add support for your card.",
                 "• Update your NVIDIA driver to the newest version.",
                 "• Switch the device to CPU to keep working in the meantime."})};
}

GpuErrorInfo driver_out_of_date() {
  return {"NVIDIA Driver Out of Date",
          lines({"Your NVIDIA driver is too old for this version of the app.", "", "What you can try:",
                 "• Install the latest NVIDIA driver (through GeForce Experience, the NVIDIA app or "
                 "NVIDIA's driver download page), then restart your PC and try again.",
                 "• Switch the device to CPU to keep working in the meantime."})};
}

GpuErrorInfo no_usable_gpu() {
  return {"No Usable NVIDIA GPU Found",
          lines({"The app couldn't access an NVIDIA GPU.", "", "What you can try:",
                 "• Make sure your PC has an NVIDIA graphics card with an up-to-date driver.",
                 "• AMD and Intel GPUs aren't supported for acceleration.",
                 "• Switch the device to CPU to keep working."})};
}

GpuErrorInfo acceleration_unavailable() {
  return {"GPU Acceleration Unavailable",
          lines({"The Apple GPU (Metal / MPS) backend isn't available on this Mac.", "",
                 "Switch the device to CPU to keep working."})};
}

GpuErrorInfo generic_gpu_error() {
  return {"GPU Error",
          lines({"Something went wrong while using your GPU.", "", "What you can try:",
                 "• Update to the latest version of the app and the latest NVIDIA driver.",
                 "• Switch the device to CPU to keep working.", "",
                 "If this keeps happening, open the detailed log and send it to the developer so "
                 "the problem can be fixed."})};
}

}  // namespace

std::optional<GpuErrorInfo> classify_gpu_error(std::string_view text) {
  const std::string t = lower(text);
  if (std::none_of(GPU_MARKERS.begin(), GPU_MARKERS.end(),
                   [&](std::string_view marker) { return contains(t, marker); })) {
    return std::nullopt;
  }
  if (contains_any(t, {"out of memory", "cublas_status_alloc_failed", "cuda_error_out_of_memory"})) {
    return out_of_memory();
  }
  if (contains(t, "no kernel image is available")) return not_supported();
  if ((contains(t, "insufficient") && contains(t, "driver")) ||
      contains_any(t, {"driver version is insufficient", "forward compatibility",
                       "system driver mismatch"})) {
    return driver_out_of_date();
  }
  if (contains_any(t, {"but cuda is not available", "no cuda-capable device", "cuda_error_no_device",
                       "found no nvidia driver", "cuda driver initialization failed",
                       "cuda_error_not_initialized", "cuda unknown error"})) {
    return no_usable_gpu();
  }
  if (contains_any(t, {"mps is not available", MPS_MODULE})) return acceleration_unavailable();
  return generic_gpu_error();
}

std::string window_discovery_error_message(const std::exception& error) {
  const std::string text = error.what();
  const auto* typed = dynamic_cast<const Error*>(&error);
  if (typed && typed->kind() == ErrorKind::NotImplemented && contains(text, "Quartz")) {
    return QUARTZ_UNAVAILABLE_MESSAGE;
  }
  if ((typed && typed->kind() == ErrorKind::Permission) || contains(text, "Screen Recording")) {
    return SCREEN_RECORDING_DENIED_MESSAGE;
  }
  return text;
}

std::string window_discovery_error_message(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return window_discovery_error_message(e);
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace ldv::errors
