#include "recorder/image/resample.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <tuple>

#include "common/errors.h"

namespace ldv::image {
namespace {

// 32-bit accumulators: 8 bits of pixel, 2 bits of headroom for filters whose partial sums leave
// [0, 1] (negative lobes), the rest for the weights.
constexpr int PRECISION_BITS = 32 - 8 - 2;
constexpr std::int32_t HALF = 1 << (PRECISION_BITS - 1);

double bilinear_weight(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

double bicubic_weight(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos_weight(double x) {
  return (-3.0 <= x && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0;
}

struct Kernel {
  double (*weight)(double);
  double support;
};

Kernel kernel_for(Filter filter) {
  switch (filter) {
    case Filter::Bilinear: return {bilinear_weight, 1.0};
    case Filter::Bicubic: return {bicubic_weight, 2.0};
    case Filter::Lanczos: return {lanczos_weight, 3.0};
  }
  return {bilinear_weight, 1.0};
}

// Fixed-point weights for one axis: output pixel i reads `count[i]` source pixels starting at
// `first[i]`, with weights weights[i * taps ...].
struct Coefficients {
  int taps = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::int32_t> weights;
};

Coefficients compute_coefficients(int in_size, int out_size, Filter filter) {
  const Kernel kernel = kernel_for(filter);
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = kernel.support * filter_scale;
  const double inverse_scale = 1.0 / filter_scale;

  Coefficients c;
  c.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.first.resize(out_size);
  c.count.resize(out_size);
  c.weights.assign(static_cast<std::size_t>(out_size) * c.taps, 0);
  std::vector<double> w(c.taps);
  for (int i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    // Truncation towards zero, then clamping: the window [lo, hi) of source pixels.
    const int lo = std::max(static_cast<int>(center - support + 0.5), 0);
    const int hi = std::min(static_cast<int>(center + support + 0.5), in_size);
    const int n = hi - lo;
    double total = 0.0;
    for (int k = 0; k < n; ++k) {
      w[k] = kernel.weight((k + lo - center + 0.5) * inverse_scale);
      total += w[k];
    }
    std::int32_t* out = &c.weights[static_cast<std::size_t>(i) * c.taps];
    for (int k = 0; k < n; ++k) {
      const double v = total != 0.0 ? w[k] / total : w[k];
      const double fixed = v * (1 << PRECISION_BITS);
      out[k] = static_cast<std::int32_t>(v < 0 ? fixed - 0.5 : fixed + 0.5);
    }
    c.first[i] = lo;
    c.count[i] = n;
  }
  return c;
}

// Coefficient tables are reused across frames: a recording resizes the same grab size to the
// same frame size thousands of times.
std::shared_ptr<const Coefficients> coefficients_for(int in_size, int out_size, Filter filter) {
  static std::mutex mutex;
  static std::map<std::tuple<int, int, Filter>, std::shared_ptr<const Coefficients>> cache;
  constexpr std::size_t MAX_CACHED = 64;
  const auto key = std::make_tuple(in_size, out_size, filter);
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  auto made = std::make_shared<const Coefficients>(compute_coefficients(in_size, out_size, filter));
  std::lock_guard lock(mutex);
  if (cache.size() >= MAX_CACHED) cache.clear();
  cache.emplace(key, made);
  return made;
}

inline std::uint8_t clamp8(std::int32_t acc) {
  const std::int32_t v = acc >> PRECISION_BITS;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Horizontal pass over source rows [row_begin, row_end). The channel accumulators are separate
// locals so they stay in registers (an array indexed per channel was about twice as slow).
template <int C>
void horizontal_pass(const Image& src, Image& dst, int row_begin, const Coefficients& c) {
  static_assert(C == 1 || C == 3 || C == 4);
  // Hoisted: stores through the uint8_t output may alias anything, so members read inside the
  // loop would be reloaded on every pixel.
  const int out_width = dst.width();
  const int out_height = dst.height();
  const int taps = c.taps;
  const std::int32_t* weights = c.weights.data();
  const int* first = c.first.data();
  const int* count = c.count.data();
  for (int y = 0; y < out_height; ++y) {
    const std::uint8_t* in = src.row(y + row_begin);
    std::uint8_t* out = dst.row(y);
    for (int x = 0; x < out_width; ++x, out += C) {
      const std::int32_t* k = weights + static_cast<std::size_t>(x) * taps;
      const std::uint8_t* p = in + static_cast<std::size_t>(first[x]) * C;
      const int n = count[x];
      std::int32_t a0 = HALF, a1 = HALF, a2 = HALF, a3 = HALF;
      for (int t = 0; t < n; ++t, p += C) {
        const std::int32_t w = k[t];
        a0 += p[0] * w;
        if constexpr (C >= 3) {
          a1 += p[1] * w;
          a2 += p[2] * w;
        }
        if constexpr (C == 4) a3 += p[3] * w;
      }
      out[0] = clamp8(a0);
      if constexpr (C >= 3) {
        out[1] = clamp8(a1);
        out[2] = clamp8(a2);
      }
      if constexpr (C == 4) out[3] = clamp8(a3);
    }
  }
}

// Vertical pass; `row_offset` is the first source row held by `src` (rows before it were never
// needed by any output row and were not computed).
void vertical_pass(const Image& src, Image& dst, int row_offset, const Coefficients& c) {
  const std::size_t row_bytes = dst.row_bytes();
  std::vector<std::int32_t> acc(row_bytes);
  for (int y = 0; y < dst.height(); ++y) {
    std::fill(acc.begin(), acc.end(), HALF);
    const std::int32_t* k = &c.weights[static_cast<std::size_t>(y) * c.taps];
    const int first = c.first[y] - row_offset;
    for (int t = 0; t < c.count[y]; ++t) {
      const std::uint8_t* in = src.row(first + t);
      const std::int32_t w = k[t];
      for (std::size_t i = 0; i < row_bytes; ++i) acc[i] += in[i] * w;
    }
    std::uint8_t* out = dst.row(y);
    for (std::size_t i = 0; i < row_bytes; ++i) out[i] = clamp8(acc[i]);
  }
}

void run_horizontal(const Image& src, Image& dst, int row_begin, const Coefficients& c) {
  switch (src.channels()) {
    case 1: horizontal_pass<1>(src, dst, row_begin, c); break;
    case 3: horizontal_pass<3>(src, dst, row_begin, c); break;
    default: horizontal_pass<4>(src, dst, row_begin, c); break;
  }
}

}  // namespace

const char* filter_name(Filter filter) {
  switch (filter) {
    case Filter::Bilinear: return "bilinear";
    case Filter::Bicubic: return "bicubic";
    case Filter::Lanczos: return "lanczos";
  }
  return "bilinear";
}

Image resize(const Image& image, int width, int height, Filter filter) {
  if (width <= 0 || height <= 0) {
    throw ValueError("Resize target must be positive, got " + std::to_string(width) + "x" + std::to_string(height) +
                     ".");
  }
  if (image.empty()) throw ValueError("Cannot resize an empty image.");
  if (width == image.width() && height == image.height()) return image;

  const bool need_horizontal = width != image.width();
  const bool need_vertical = height != image.height();
  std::shared_ptr<const Coefficients> vertical;
  int row_begin = 0;
  int row_end = image.height();
  if (need_vertical) {
    vertical = coefficients_for(image.height(), height, filter);
    row_begin = vertical->first.front();
    row_end = vertical->first.back() + vertical->count.back();
  }

  Image horizontal_out;
  const Image* stage = &image;
  if (need_horizontal) {
    const auto horizontal = coefficients_for(image.width(), width, filter);
    horizontal_out = Image(width, row_end - row_begin, image.mode());
    run_horizontal(image, horizontal_out, row_begin, *horizontal);
    stage = &horizontal_out;
  } else {
    row_begin = 0;  // the vertical pass reads the source itself
  }
  if (!need_vertical) return horizontal_out;

  Image out(width, height, image.mode());
  vertical_pass(*stage, out, row_begin, *vertical);
  return out;
}

}  // namespace ldv::image
