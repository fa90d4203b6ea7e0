#include "recorder/image/draw.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace ldv::image {
namespace {

// One quarter of an ellipse with semi-axes a, b on the doubled grid, traced from (a, b % 2) to
// (a % 2, b): the points (2i + a % 2, 2j + b % 2) closest to the curve.
class QuarterArc {
 public:
  QuarterArc(std::int32_t a, std::int32_t b) {
    if (a < 0 || b < 0) return;
    a2_ = std::int64_t{a} * a;
    b2_ = std::int64_t{b} * b;
    a2b2_ = a2_ * b2_;
    x_ = a;
    y_ = b % 2;
    end_x_ = a % 2;
    end_y_ = b;
    done_ = false;
  }

  bool next(std::int32_t& x, std::int32_t& y) {
    if (done_) return false;
    x = x_;
    y = y_;
    if (x_ == end_x_ && y_ == end_y_) {
      done_ = true;
      return true;
    }
    std::int32_t nx = x_;
    std::int32_t ny = y_ + 2;
    std::int64_t best = deviation(nx, ny);
    if (nx > 1) {
      const std::int64_t diagonal = deviation(x_ - 2, y_ + 2);
      if (best > diagonal) {
        nx = x_ - 2;
        ny = y_ + 2;
        best = diagonal;
      }
      if (best > deviation(x_ - 2, y_)) {
        nx = x_ - 2;
        ny = y_;
      }
    }
    x_ = nx;
    y_ = ny;
    return true;
  }

 private:
  std::int64_t deviation(std::int64_t x, std::int64_t y) const { return std::llabs(a2_ * y * y + b2_ * x * x - a2b2_); }

  std::int64_t a2_ = 0, b2_ = 0, a2b2_ = 0;
  std::int32_t x_ = 0, y_ = 0, end_x_ = 0, end_y_ = 0;
  bool done_ = true;
};

struct Span {
  std::int32_t left, y, right;
};

// Horizontal spans (doubled-grid coordinates centred on the ellipse) of a ring of the given
// thickness; a thickness of at least a + b gives the filled ellipse.
class EllipseSpans {
 public:
  EllipseSpans(std::int32_t a, std::int32_t b, std::int32_t thickness)
      : outer_(a, b), inner_(a - 2 * (thickness - 1), b - 2 * (thickness - 1)), leftmost_(a % 2) {
    if (thickness < 1 || !outer_.next(right_, row_)) {
      done_ = true;
      return;
    }
    left_ = leftmost_;
  }

  bool next(Span& span) {
    if (pending_ == 0) {
      if (done_) return false;
      fill_row();
    }
    span = buffer_[--pending_];
    return true;
  }

 private:
  void fill_row() {
    const std::int32_t y = row_;
    std::int32_t l = left_;
    const std::int32_t r = right_;
    std::int32_t x = 0, ny = 0;
    bool more;
    // The outer arc's first point on a later row gives that row's right end.
    while ((more = outer_.next(x, ny)) && ny <= y) {
    }
    if (!more) {
      done_ = true;
    } else {
      right_ = x;
      row_ = ny;
    }
    // The inner arc's last point on this row gives the ring's inner edge.
    while ((more = inner_.next(x, ny)) && ny <= y) l = x;
    left_ = more ? x : leftmost_;

    // The centre column (l == 0) is painted once, by the left half.
    const bool right_half = l > 0 || l < r;
    if (right_half && y > 0) push({l == 0 ? 2 : l, y, r});
    if (y > 0) push({-r, y, -l});
    if (right_half) push({l == 0 ? 2 : l, -y, r});
    push({-r, -y, -l});
  }

  void push(Span span) { buffer_[pending_++] = span; }

  QuarterArc outer_;
  QuarterArc inner_;
  std::int32_t leftmost_;
  std::int32_t row_ = 0, left_ = 0, right_ = 0;
  Span buffer_[4] = {};
  int pending_ = 0;
  bool done_ = false;
};

void trace_ellipse(Image& image, int x0, int y0, int x1, int y1, Color color, int thickness) {
  const int a = x1 - x0;
  const int b = y1 - y0;
  if (a < 0 || b < 0) return;
  EllipseSpans spans(a, b, thickness);
  Span span{};
  while (spans.next(span)) {
    draw_hline(image, x0 + (span.left + a) / 2, y0 + (span.y + b) / 2, x0 + (span.right + a) / 2, color);
  }
}

}  // namespace

void draw_hline(Image& image, int x0, int y, int x1, Color color) {
  if (y < 0 || y >= image.height()) return;
  if (x0 > x1) std::swap(x0, x1);
  if (x1 < 0 || x0 >= image.width()) return;
  if (x0 < 0) x0 = 0;
  if (x1 >= image.width()) x1 = image.width() - 1;
  std::uint8_t* p = image.pixel(x0, y);
  switch (image.mode()) {
    case PixelMode::Gray: {
      const std::uint8_t v = luma(color);
      for (int x = x0; x <= x1; ++x) *p++ = v;
      break;
    }
    case PixelMode::Rgb:
      for (int x = x0; x <= x1; ++x, p += 3) {
        p[0] = color.r;
        p[1] = color.g;
        p[2] = color.b;
      }
      break;
    case PixelMode::Rgba:
      for (int x = x0; x <= x1; ++x, p += 4) {
        p[0] = color.r;
        p[1] = color.g;
        p[2] = color.b;
        p[3] = 255;
      }
      break;
  }
}

void draw_ellipse(Image& image, int x0, int y0, int x1, int y1, std::optional<Color> fill, std::optional<Color> outline,
                  int width) {
  if (fill) trace_ellipse(image, x0, y0, x1, y1, *fill, (x1 - x0) + (y1 - y0));
  if (outline && outline != fill && width != 0) trace_ellipse(image, x0, y0, x1, y1, *outline, width);
}

}  // namespace ldv::image
