// GPU failure classification and the window-listing failure message.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "desktop_app/utils/errors.h"

namespace ldv::errors {
namespace {

std::string title_of(std::string_view text) {
  const auto info = classify_gpu_error(text);
  return info ? info->title : "<null>";
}

TEST(ClassifyGpuError, PicksTheFirstMatchingClass) {
  struct Case {
    const char* text;
    const char* title;
  };
  const Case cases[] = {
      {"CUDA out of memory. Tried to allocate 2.00 GiB", "GPU Out of Memory"},
      {"RuntimeError: out of memory", "<null>"},  // no GPU marker at all
      {"", "<null>"},
      {"ValueError: shapes do not match", "<null>"},
      {"File \"/home/me/gpu_tools/train.py\", line 12\nValueError: bad shape", "GPU Error"},
      {"RuntimeError: CUBLAS_STATUS_ALLOC_FAILED when calling cublasCreate(handle)", "GPU Out of Memory"},
      // Memory wins over everything after it.
      {"CUDA error: out of memory (no kernel image is available)", "GPU Out of Memory"},
      {"CUDA error: no kernel image is available for execution on the device", "GPU Not Supported"},
      {"CUDA driver version is insufficient for CUDA runtime version", "NVIDIA Driver Out of Date"},
      {"cudaErrorInsufficientDriver", "NVIDIA Driver Out of Date"},  // both words, not adjacent
      {"CUDA error: forward compatibility was attempted on non supported HW", "NVIDIA Driver Out of Date"},
      {"CUDA error: system driver mismatch", "NVIDIA Driver Out of Date"},
      {"Expected a cuda device but CUDA is not available", "No Usable NVIDIA GPU Found"},
      {"Found no NVIDIA driver on your system.", "No Usable NVIDIA GPU Found"},
      {"CUDA error: CUDA_ERROR_NO_DEVICE", "No Usable NVIDIA GPU Found"},
      {"CUDA unknown error - this may be due to an incorrectly set up environment", "No Usable NVIDIA GPU Found"},
      {"RuntimeError: MPS is not available on this machine", "GPU Acceleration Unavailable"},
      {"AttributeError: module 'torch.backends.mps' has no attribute 'is_macos13_or_newer'",
       "GPU Acceleration Unavailable"},
      {"cuDNN error: CUDNN_STATUS_EXECUTION_FAILED", "GPU Error"},
  };
  for (const Case& c : cases) EXPECT_EQ(title_of(c.text), c.title) << c.text;
}

TEST(ClassifyGpuError, SummariesAreTheUserFacingTexts) {
  const auto memory = classify_gpu_error("CUDA out of memory. Tried to allocate 2.00 GiB");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->summary,
            "Your GPU ran out of memory while running the model.\n"
            "\n"
            "What you can try:\n"
            "• Close other GPU-heavy apps (games, browsers, video editors).\n"
            "• Use a smaller model tier or a lower batch size.\n"
            "• Switch the device to CPU to keep working (slower, but it uses system RAM).");

  const auto mps = classify_gpu_error("MPS is not available");
  ASSERT_TRUE(mps);
  EXPECT_EQ(mps->summary,
            "The Apple GPU (Metal / MPS) backend isn't available on this Mac.\n"
            "\n"
            "Switch the device to CPU to keep working.");

  const auto generic = classify_gpu_error("gpu fault");
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->summary,
            "Something went wrong while using your GPU.\n"
            "\n"
            "What you can try:\n"
            "• Update to the latest version of the app and the latest NVIDIA driver.\n"
            "• Switch the device to CPU to keep working.\n"
            "\n"
            "If this keeps happening, open the detailed log and send it to the developer so the "
            "problem can be fixed.");

  const auto driver = classify_gpu_error("CUDA driver version is insufficient");
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->summary.rfind("Your NVIDIA driver is too old for this version of the app.\n\n"
                                  "What you can try:\n• ",
                                  0),
            0u);
  EXPECT_NE(driver->summary.find("restart"), std::string::npos);
}

TEST(WindowDiscoveryErrorMessage, ExplainsQuartzAndScreenRecordingFailures) {
  const std::string screen_recording = SCREEN_RECORDING_DENIED_MESSAGE;
  EXPECT_EQ(screen_recording.rfind("macOS denied Screen Recording access.", 0), 0u);
  EXPECT_NE(screen_recording.find(
                "System Settings > Privacy & Security > Screen Recording, then restart the app."),
            std::string::npos);

  struct Case {
    std::exception_ptr error;
    std::string expected;
  };
  const Case cases[] = {
      {std::make_exception_ptr(NotImplementedError("Quartz window services could not be loaded.")),
       QUARTZ_UNAVAILABLE_MESSAGE},
      {std::make_exception_ptr(NotImplementedError("Window capture is not supported on this platform.")),
       "Window capture is not supported on this platform."},
      {std::make_exception_ptr(PermissionError("Access denied.")), screen_recording},
      {std::make_exception_ptr(RuntimeError("Screen Recording permission is missing.")), screen_recording},
      {std::make_exception_ptr(std::runtime_error("wmctrl failed: no window manager")),
       "wmctrl failed: no window manager"},
      {std::make_exception_ptr(42), "Unknown error"},
      {nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(window_discovery_error_message(c.error), c.expected);

  EXPECT_EQ(window_discovery_error_message(PermissionError("denied")), screen_recording);
}

}  // namespace
}  // namespace ldv::errors
