#include "vision/roi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/imgproc.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::vision {

NormalizedRoi normalize_roi(const Roi& r, int w, int h) {
  return {r.cx / w, r.cy / h, r.width / w, r.height / h, r.rotation};
}

Roi denormalize_roi(const NormalizedRoi& r, int w, int h) {
  return {r.cx * w, r.cy * h, r.width * w, r.height * h, r.rotation};
}

double normalize_radians(double a) {
  return a - 2 * M_PI * std::floor((a + M_PI) / (2 * M_PI));
}

double rotation_to_target(cv::Point2d p0, cv::Point2d p1, double target) {
  return normalize_radians(target - std::atan2(-(p1.y - p0.y), p1.x - p0.x));
}

Roi transform_roi(Roi r, double scale_x, double scale_y, double shift_x, double shift_y, bool square_long) {
  if (shift_x != 0 || shift_y != 0) {
    const double c = std::cos(r.rotation), s = std::sin(r.rotation);
    const double dx = r.width * shift_x, dy = r.height * shift_y;
    r.cx += c * dx - s * dy;
    r.cy += s * dx + c * dy;
  }
  if (square_long) r.width = r.height = std::max(r.width, r.height);
  r.width *= scale_x;
  r.height *= scale_y;
  return r;
}

cv::Matx23d roi_input_to_image(const Roi& r, int in_w, int in_h) {
  // Image point (continuous) = centre + R(rotation) * ((u + 0.5) / in_w - 0.5) * width, ...
  const double c = std::cos(r.rotation), s = std::sin(r.rotation);
  const double ax = r.width / in_w, ay = r.height / in_h;
  const double ou = 0.5 / in_w - 0.5, ov = 0.5 / in_h - 0.5;
  return {c * ax, -s * ay, r.cx - 0.5 + c * r.width * ou - s * r.height * ov,
          s * ax, c * ay,  r.cy - 0.5 + s * r.width * ou + c * r.height * ov};
}

cv::Point2d roi_to_image(const Roi& r, double u, double v) {
  const double c = std::cos(r.rotation), s = std::sin(r.rotation);
  const double dx = (u - 0.5) * r.width, dy = (v - 0.5) * r.height;
  return {r.cx + c * dx - s * dy, r.cy + s * dx + c * dy};
}

double roi_iou(const NormalizedRoi& a, const NormalizedRoi& b) {
  const double x1 = std::max(a.cx - a.width / 2, b.cx - b.width / 2);
  const double y1 = std::max(a.cy - a.height / 2, b.cy - b.height / 2);
  const double x2 = std::min(a.cx + a.width / 2, b.cx + b.width / 2);
  const double y2 = std::min(a.cy + a.height / 2, b.cy + b.height / 2);
  if (x2 <= x1 || y2 <= y1) return 0;
  const double inter = (x2 - x1) * (y2 - y1);
  const double uni = a.width * a.height + b.width * b.height - inter;
  return uni > 0 ? inter / uni : 0;
}

Letterbox make_letterbox(int w, int h, int in_w, int in_h) {
  Letterbox l;
  l.in_w = in_w;
  l.in_h = in_h;
  l.scale = std::max(static_cast<double>(w) / in_w, static_cast<double>(h) / in_h);
  l.pad_x = (in_w - w / l.scale) / 2;
  l.pad_y = (in_h - h / l.scale) / 2;
  return l;
}

cv::Matx23d Letterbox::input_to_image() const {
  return {scale, 0, (0.5 - pad_x) * scale - 0.5, 0, scale, (0.5 - pad_y) * scale - 0.5};
}

cv::Point2d Letterbox::to_image(double x, double y) const {
  return {(x * in_w - pad_x) * scale, (y * in_h - pad_y) * scale};
}

namespace {

#if defined(__SSE2__)
// One 8-bit pixel's three channels as floats (the fourth lane is not used): four bytes read at
// once where the buffer holds them, else byte by byte.
inline __m128 load_pixel(const std::uint8_t* p, const std::uint8_t* limit) {
  std::int32_t bytes;
  if (limit - p >= 4) {
    std::memcpy(&bytes, p, 4);
  } else {
    bytes = p[0] | (p[1] << 8) | (p[2] << 16);
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero);
  return _mm_cvtepi32_ps(wide);
}
#endif

// The warp for one channel order and crop kind. Coordinates stay in double (a frame is a few
// thousand pixels wide and the rows are stepped by accumulation); the blend is in float.
template <bool kSwap, bool kZeroOutside>
void warp_pixels(const cv::Mat& frame, const cv::Matx23d& m, int in_w, int in_h, float lo, float hi, float* out) {
  const int W = frame.cols, H = frame.rows;
  const float scale = (hi - lo) / 255.0f;
  const double x_lo = -0.5, x_hi = W - 0.5, y_lo = -0.5, y_hi = H - 0.5;
  const double w_d = W, h_d = H;
#if defined(__SSE2__)
  const __m128 vlo = _mm_set1_ps(lo), vscale = _mm_set1_ps(scale);
  const std::uint8_t* limit = frame.datalimit;
#else
  constexpr int first = kSwap ? 2 : 0, last = kSwap ? 0 : 2;
#endif
  for (int v = 0; v < in_h; ++v) {
    double sx = m(0, 1) * v + m(0, 2), sy = m(1, 1) * v + m(1, 2);
    float* o = out + static_cast<std::size_t>(v) * in_w * 3;
    for (int u = 0; u < in_w; ++u, sx += m(0, 0), sy += m(1, 0), o += 3) {
      if constexpr (kZeroOutside) {
        if (!(sx >= x_lo && sx <= x_hi && sy >= y_lo && sy <= y_hi)) {
          o[0] = o[1] = o[2] = lo;
          continue;
        }
      }
      // Past one pixel beyond an edge every sample is that edge pixel, so the point is held
      // to -1..W (and -1..H) first: the integer floor below is then exact and cheap. A point
      // that is not a number lands on the first pixel.
      const double cx = sx > -1.0 ? (sx < w_d ? sx : w_d) : -1.0;
      const double cy = sy > -1.0 ? (sy < h_d ? sy : h_d) : -1.0;
      const int ix = static_cast<int>(cx + 1.0) - 1, iy = static_cast<int>(cy + 1.0) - 1;
      const float ax = static_cast<float>(cx - ix), ay = static_cast<float>(cy - iy);
      // Bilinear between the four nearest pixels, indices clamped to the image (the edge
      // pixels repeated).
      const int x0 = std::clamp(ix, 0, W - 1), x1 = std::clamp(ix + 1, 0, W - 1);
      const int y0 = std::clamp(iy, 0, H - 1), y1 = std::clamp(iy + 1, 0, H - 1);
      const std::uint8_t* r0 = frame.ptr<std::uint8_t>(y0);
      const std::uint8_t* r1 = frame.ptr<std::uint8_t>(y1);
      const std::uint8_t* p00 = r0 + 3 * x0;
      const std::uint8_t* p01 = r0 + 3 * x1;
      const std::uint8_t* p10 = r1 + 3 * x0;
      const std::uint8_t* p11 = r1 + 3 * x1;
#if defined(__SSE2__)
      // The three channels at once: a pixel is read as four bytes where the buffer goes on
      // past it.
      const __m128 a = load_pixel(p00, limit), b = load_pixel(p01, limit);
      const __m128 d = load_pixel(p10, limit), e = load_pixel(p11, limit);
      const __m128 vax = _mm_set1_ps(ax), vay = _mm_set1_ps(ay);
      const __m128 top = _mm_add_ps(a, _mm_mul_ps(vax, _mm_sub_ps(b, a)));
      const __m128 bottom = _mm_add_ps(d, _mm_mul_ps(vax, _mm_sub_ps(e, d)));
      __m128 px = _mm_add_ps(vlo, _mm_mul_ps(vscale, _mm_add_ps(top, _mm_mul_ps(vay, _mm_sub_ps(bottom, top)))));
      if constexpr (kSwap) px = _mm_shuffle_ps(px, px, _MM_SHUFFLE(3, 0, 1, 2));
      _mm_storel_pi(reinterpret_cast<__m64*>(o), px);
      _mm_store_ss(o + 2, _mm_movehl_ps(px, px));
#else
      auto blend = [&](int c) {
        const float a = p00[c], b = p01[c], d = p10[c], e = p11[c];
        const float top = a + ax * (b - a);
        const float bottom = d + ax * (e - d);
        return lo + scale * (top + ay * (bottom - top));
      };
      o[0] = blend(first);
      o[1] = blend(1);
      o[2] = blend(last);
#endif
    }
  }
}

}  // namespace

void warp_to_input(const cv::Mat& frame, const cv::Matx23d& m, int in_w, int in_h, float lo, float hi, CropKind kind,
                   float* out, ChannelOrder order) {
  CV_Assert(!frame.empty() && frame.type() == CV_8UC3);
  const bool swap = order == ChannelOrder::Bgr;
  if (kind == CropKind::Detector) {
    (swap ? warp_pixels<true, true> : warp_pixels<false, true>)(frame, m, in_w, in_h, lo, hi, out);
  } else {
    (swap ? warp_pixels<true, false> : warp_pixels<false, false>)(frame, m, in_w, in_h, lo, hi, out);
  }
}

}  // namespace velmora::vision
