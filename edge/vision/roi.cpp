#include "vision/roi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <opencv2/imgproc.hpp>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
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

// What every step of the warp needs to know about the frame and the output range.
struct WarpFrame {
  const std::uint8_t* data;
  const std::uint8_t* limit;  // one past the last byte of the frame's buffer
  std::size_t step;
  int width, height;
  float lo, scale;
};

// One output pixel at the sample point (sx, sy). The point is computed the same way on every
// path (row start plus u times the column step, in double), so the paths agree bit for bit.
template <bool kSwap, bool kZeroOutside>
inline void warp_pixel(const WarpFrame& f, double sx, double sy, float* o) {
  const int W = f.width, H = f.height;
  if constexpr (kZeroOutside) {
    if (!(sx >= -0.5 && sx <= W - 0.5 && sy >= -0.5 && sy <= H - 0.5)) {
      o[0] = o[1] = o[2] = f.lo;
      return;
    }
  }
  // Past one pixel beyond an edge every sample is that edge pixel, so the point is held to
  // -1..W (and -1..H) first: the integer floor below is then exact and cheap. A point that is
  // not a number lands on the first pixel.
  const double w_d = W, h_d = H;
  const double cx = sx > -1.0 ? (sx < w_d ? sx : w_d) : -1.0;
  const double cy = sy > -1.0 ? (sy < h_d ? sy : h_d) : -1.0;
  const int ix = static_cast<int>(cx + 1.0) - 1, iy = static_cast<int>(cy + 1.0) - 1;
  const float ax = static_cast<float>(cx - ix), ay = static_cast<float>(cy - iy);
  // Bilinear between the four nearest pixels, indices clamped to the image (the edge pixels
  // repeated).
  const int x0 = std::clamp(ix, 0, W - 1), x1 = std::clamp(ix + 1, 0, W - 1);
  const int y0 = std::clamp(iy, 0, H - 1), y1 = std::clamp(iy + 1, 0, H - 1);
  const std::uint8_t* r0 = f.data + static_cast<std::size_t>(y0) * f.step;
  const std::uint8_t* r1 = f.data + static_cast<std::size_t>(y1) * f.step;
  const std::uint8_t* p00 = r0 + 3 * x0;
  const std::uint8_t* p01 = r0 + 3 * x1;
  const std::uint8_t* p10 = r1 + 3 * x0;
  const std::uint8_t* p11 = r1 + 3 * x1;
#if defined(__SSE2__)
  // The three channels at once: a pixel is read as four bytes where the buffer goes on past it.
  const __m128 a = load_pixel(p00, f.limit), b = load_pixel(p01, f.limit);
  const __m128 d = load_pixel(p10, f.limit), e = load_pixel(p11, f.limit);
  const __m128 vax = _mm_set1_ps(ax), vay = _mm_set1_ps(ay);
  const __m128 top = _mm_add_ps(a, _mm_mul_ps(vax, _mm_sub_ps(b, a)));
  const __m128 bottom = _mm_add_ps(d, _mm_mul_ps(vax, _mm_sub_ps(e, d)));
  __m128 px = _mm_add_ps(_mm_set1_ps(f.lo),
                         _mm_mul_ps(_mm_set1_ps(f.scale), _mm_add_ps(top, _mm_mul_ps(vay, _mm_sub_ps(bottom, top)))));
  if constexpr (kSwap) px = _mm_shuffle_ps(px, px, _MM_SHUFFLE(3, 0, 1, 2));
  _mm_storel_pi(reinterpret_cast<__m64*>(o), px);
  _mm_store_ss(o + 2, _mm_movehl_ps(px, px));
#else
  constexpr int first = kSwap ? 2 : 0, last = kSwap ? 0 : 2;
  auto blend = [&](int c) {
    const float a = p00[c], b = p01[c], d = p10[c], e = p11[c];
    const float top = a + ax * (b - a);
    const float bottom = d + ax * (e - d);
    return f.lo + f.scale * (top + ay * (bottom - top));
  };
  o[0] = blend(first);
  o[1] = blend(1);
  o[2] = blend(last);
#endif
}

#if defined(__x86_64__)
#define VELMORA_WARP_AVX2 1
// Compiled for AVX2 whatever the build's target (and only called where the processor has it).
#pragma GCC push_options
#pragma GCC target("avx2")

// Eight output pixels a step, from column u of a row whose sample points start at (bx, by) and
// move by (dx, dy) a column: the same arithmetic as warp_pixel, lane by lane. Each point's two
// neighbours on a row are read as one eight-byte pair (the second pixel follows the first; where
// both are the same edge pixel the blend weight of the second is zero, which gives that pixel
// exactly, as the pixel step does); plain loads, which measured faster here than gathers. A step
// whose last pair reaches into the last seven bytes of the buffer is left to warp_pixel. Returns the first column not done (in_w, or the column
// of such a step).
template <bool kSwap, bool kZeroOutside>
int warp_row_avx2(const WarpFrame& f, double bx, double by, double dx, double dy, int u, int in_w, float* row_out) {
  const __m256d vdx = _mm256_set1_pd(dx), vdy = _mm256_set1_pd(dy);
  const __m256d vbx = _mm256_set1_pd(bx), vby = _mm256_set1_pd(by);
  const __m256d minus1 = _mm256_set1_pd(-1.0), one = _mm256_set1_pd(1.0);
  const __m256d w_d = _mm256_set1_pd(f.width), h_d = _mm256_set1_pd(f.height);
  const __m256d x_lo = _mm256_set1_pd(-0.5), x_hi = _mm256_set1_pd(f.width - 0.5);
  const __m256d y_lo = x_lo, y_hi = _mm256_set1_pd(f.height - 0.5);
  const __m256i zero_i = _mm256_setzero_si256(), one_i = _mm256_set1_epi32(1);
  const __m256i w_max = _mm256_set1_epi32(f.width - 1), h_max = _mm256_set1_epi32(f.height - 1);
  const __m256i step = _mm256_set1_epi32(static_cast<int>(f.step)), three = _mm256_set1_epi32(3);
  // The largest offset whose eight bytes lie inside the buffer.
  const __m256i last_safe = _mm256_set1_epi32(static_cast<int>(f.limit - f.data) - 8);
  const __m256 vlo = _mm256_set1_ps(f.lo), vscale = _mm256_set1_ps(f.scale);
  // The pairs of pixels 0..3 and 4..7 give the channels in the lane order 0 1 4 5 2 3 6 7 (see
  // `pairs`); the weights are put in that order too, and the stores take it back.
  const __m256i lane_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  // Per 128-bit half (two pairs of eight bytes, c0 c1 c2 of the first pixel, then of the
  // second): channel c of the first pixels, then of the second, as 32-bit integers.
  const auto z = static_cast<char>(0x80);
  auto channel_of_pairs = [&](char c) {
    return _mm256_setr_epi8(c, z, z, z, char(8 + c), z, z, z, char(3 + c), z, z, z, char(11 + c), z, z, z,  //
                            c, z, z, z, char(8 + c), z, z, z, char(3 + c), z, z, z, char(11 + c), z, z, z);
  };
  const __m256i channel_shuffle[3] = {channel_of_pairs(0), channel_of_pairs(1), channel_of_pairs(2)};
  // Output positions of the three channels of pixels 0..7 in three vectors of eight floats, as
  // lanes of the order above.
  const __m256i pix0 = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 4, 4);
  const __m256i pix1 = _mm256_setr_epi32(4, 5, 5, 5, 2, 2, 2, 3);
  const __m256i pix2 = _mm256_setr_epi32(3, 3, 6, 6, 6, 7, 7, 7);

  for (; u + 8 <= in_w; u += 8) {
    const __m256d u_lo = _mm256_setr_pd(u, u + 1, u + 2, u + 3);
    const __m256d u_hi = _mm256_setr_pd(u + 4, u + 5, u + 6, u + 7);
    const __m256d sx_lo = _mm256_add_pd(vbx, _mm256_mul_pd(vdx, u_lo));
    const __m256d sx_hi = _mm256_add_pd(vbx, _mm256_mul_pd(vdx, u_hi));
    const __m256d sy_lo = _mm256_add_pd(vby, _mm256_mul_pd(vdy, u_lo));
    const __m256d sy_hi = _mm256_add_pd(vby, _mm256_mul_pd(vdy, u_hi));
    auto hold = [&](__m256d s, __m256d limit) {
      const __m256d inner = _mm256_blendv_pd(limit, s, _mm256_cmp_pd(s, limit, _CMP_LT_OQ));
      return _mm256_blendv_pd(minus1, inner, _mm256_cmp_pd(s, minus1, _CMP_GT_OQ));
    };
    const __m256d cx_lo = hold(sx_lo, w_d), cx_hi = hold(sx_hi, w_d);
    const __m256d cy_lo = hold(sy_lo, h_d), cy_hi = hold(sy_hi, h_d);
    auto floor_of = [&](__m256d c) {
      return _mm_sub_epi32(_mm256_cvttpd_epi32(_mm256_add_pd(c, one)), _mm_set1_epi32(1));
    };
    const __m128i ix_lo = floor_of(cx_lo), ix_hi = floor_of(cx_hi);
    const __m128i iy_lo = floor_of(cy_lo), iy_hi = floor_of(cy_hi);
    auto fraction = [&](__m256d c_lo, __m128i i_lo, __m256d c_hi, __m128i i_hi) {
      const __m128 lo4 = _mm256_cvtpd_ps(_mm256_sub_pd(c_lo, _mm256_cvtepi32_pd(i_lo)));
      const __m128 hi4 = _mm256_cvtpd_ps(_mm256_sub_pd(c_hi, _mm256_cvtepi32_pd(i_hi)));
      return _mm256_insertf128_ps(_mm256_castps128_ps256(lo4), hi4, 1);
    };
    const __m256i ix = _mm256_inserti128_si256(_mm256_castsi128_si256(ix_lo), ix_hi, 1);
    const __m256i iy = _mm256_inserti128_si256(_mm256_castsi128_si256(iy_lo), iy_hi, 1);
    auto clamp = [&](__m256i i, __m256i hi) { return _mm256_min_epi32(_mm256_max_epi32(i, zero_i), hi); };
    const __m256i x0 = clamp(ix, w_max), x1 = clamp(_mm256_add_epi32(ix, one_i), w_max);
    const __m256 same_column = _mm256_castsi256_ps(_mm256_cmpeq_epi32(x0, x1));
    const __m256 ax = _mm256_permutevar8x32_ps(
        _mm256_andnot_ps(same_column, fraction(cx_lo, ix_lo, cx_hi, ix_hi)), lane_order);
    const __m256 ay = _mm256_permutevar8x32_ps(fraction(cy_lo, iy_lo, cy_hi, iy_hi), lane_order);
    const __m256i col = _mm256_mullo_epi32(x0, three);
    const __m256i o0 = _mm256_add_epi32(_mm256_mullo_epi32(clamp(iy, h_max), step), col);
    const __m256i o1 = _mm256_add_epi32(_mm256_mullo_epi32(clamp(_mm256_add_epi32(iy, one_i), h_max), step), col);
    const __m256i past = _mm256_cmpgt_epi32(o1, last_safe);  // the lower row's pair is the later
    if (!_mm256_testz_si256(past, past)) break;
    alignas(32) int off0[8], off1[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(off0), o0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(off1), o1);
    auto pair_at = [&](int off) {
      long long v;
      std::memcpy(&v, f.data + off, 8);
      return v;
    };
    const __m256i top0 = _mm256_setr_epi64x(pair_at(off0[0]), pair_at(off0[1]), pair_at(off0[2]), pair_at(off0[3]));
    const __m256i top4 = _mm256_setr_epi64x(pair_at(off0[4]), pair_at(off0[5]), pair_at(off0[6]), pair_at(off0[7]));
    const __m256i bot0 = _mm256_setr_epi64x(pair_at(off1[0]), pair_at(off1[1]), pair_at(off1[2]), pair_at(off1[3]));
    const __m256i bot4 = _mm256_setr_epi64x(pair_at(off1[4]), pair_at(off1[5]), pair_at(off1[6]), pair_at(off1[7]));
    __m256 ch[3];
    for (int c = 0; c < 3; ++c) {
      // Channel c of each point's first and second pixel of a row, in the lane order above.
      auto pairs = [&](__m256i p0, __m256i p4, __m256& first, __m256& second) {
        const __m256i a = _mm256_shuffle_epi8(p0, channel_shuffle[c]), b = _mm256_shuffle_epi8(p4, channel_shuffle[c]);
        first = _mm256_cvtepi32_ps(_mm256_unpacklo_epi64(a, b));
        second = _mm256_cvtepi32_ps(_mm256_unpackhi_epi64(a, b));
      };
      __m256 a, b, d, e;
      pairs(top0, top4, a, b);
      pairs(bot0, bot4, d, e);
      const __m256 top = _mm256_add_ps(a, _mm256_mul_ps(ax, _mm256_sub_ps(b, a)));
      const __m256 bottom = _mm256_add_ps(d, _mm256_mul_ps(ax, _mm256_sub_ps(e, d)));
      ch[c] = _mm256_add_ps(vlo, _mm256_mul_ps(vscale, _mm256_add_ps(top, _mm256_mul_ps(ay, _mm256_sub_ps(bottom, top)))));
    }
    if constexpr (kZeroOutside) {
      // The lanes whose point lies in the image, as eight 32-bit masks.
      const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
      auto inside = [&](__m256d sx, __m256d sy) {
        const __m256d in_x = _mm256_and_pd(_mm256_cmp_pd(sx, x_lo, _CMP_GE_OQ), _mm256_cmp_pd(sx, x_hi, _CMP_LE_OQ));
        const __m256d in_y = _mm256_and_pd(_mm256_cmp_pd(sy, y_lo, _CMP_GE_OQ), _mm256_cmp_pd(sy, y_hi, _CMP_LE_OQ));
        return _mm256_castsi256_si128(
            _mm256_permutevar8x32_epi32(_mm256_castpd_si256(_mm256_and_pd(in_x, in_y)), low_halves));
      };
      const __m256 in_image = _mm256_permutevar8x32_ps(
          _mm256_castsi256_ps(
              _mm256_inserti128_si256(_mm256_castsi128_si256(inside(sx_lo, sy_lo)), inside(sx_hi, sy_hi), 1)),
          lane_order);
      for (auto& c : ch) c = _mm256_blendv_ps(vlo, c, in_image);
    }
    const __m256 first = kSwap ? ch[2] : ch[0], second = ch[1], third = kSwap ? ch[0] : ch[2];
    // Interleaved (c0 c1 c2 of pixel 0, then of pixel 1, ...) in three stores of eight: each
    // store takes every channel at the pixels it covers, then picks the channel by position.
    float* o = row_out + static_cast<std::size_t>(u) * 3;
    const __m256 s0 = _mm256_permutevar8x32_ps(first, pix0), t0 = _mm256_permutevar8x32_ps(second, pix0),
                 q0 = _mm256_permutevar8x32_ps(third, pix0);
    const __m256 s1 = _mm256_permutevar8x32_ps(first, pix1), t1 = _mm256_permutevar8x32_ps(second, pix1),
                 q1 = _mm256_permutevar8x32_ps(third, pix1);
    const __m256 s2 = _mm256_permutevar8x32_ps(first, pix2), t2 = _mm256_permutevar8x32_ps(second, pix2),
                 q2 = _mm256_permutevar8x32_ps(third, pix2);
    // Channel of each position: 0 1 2 0 1 2 0 1 | 2 0 1 2 0 1 2 0 | 1 2 0 1 2 0 1 2.
    _mm256_storeu_ps(o, _mm256_blend_ps(_mm256_blend_ps(s0, t0, 0x92), q0, 0x24));
    _mm256_storeu_ps(o + 8, _mm256_blend_ps(_mm256_blend_ps(s1, t1, 0x24), q1, 0x49));
    _mm256_storeu_ps(o + 16, _mm256_blend_ps(_mm256_blend_ps(s2, t2, 0x49), q2, 0x92));
  }
  return u;
}
#pragma GCC pop_options
#endif

bool cpu_has_avx2() {
#if defined(VELMORA_WARP_AVX2)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

// The warp for one channel order and crop kind.
template <bool kSwap, bool kZeroOutside>
void warp_pixels(const cv::Mat& frame, const cv::Matx23d& m, int in_w, int in_h, float lo, float hi, float* out,
                 bool avx2) {
  const WarpFrame f{frame.data, frame.datalimit, frame.step, frame.cols, frame.rows, lo, (hi - lo) / 255.0f};
  // The eight-pixel step addresses the buffer with 32-bit offsets.
  avx2 = avx2 && frame.datalimit - frame.data <= std::numeric_limits<int>::max();
  for (int v = 0; v < in_h; ++v) {
    const double bx = m(0, 1) * v + m(0, 2), by = m(1, 1) * v + m(1, 2);
    float* row = out + static_cast<std::size_t>(v) * in_w * 3;
    int u = 0;
    while (u < in_w) {
#if defined(VELMORA_WARP_AVX2)
      if (avx2) u = warp_row_avx2<kSwap, kZeroOutside>(f, bx, by, m(0, 0), m(1, 0), u, in_w, row);
#endif
      // What the eight-pixel step leaves (the row's last columns, or a step it could not
      // gather), or the whole row.
      const int end = avx2 ? std::min(u + 8, in_w) : in_w;
      for (; u < end; ++u) warp_pixel<kSwap, kZeroOutside>(f, bx + m(0, 0) * u, by + m(1, 0) * u, row + 3 * u);
    }
  }
}

}  // namespace

bool warp_avx2_available() { return cpu_has_avx2(); }

void warp_to_input(const cv::Mat& frame, const cv::Matx23d& m, int in_w, int in_h, float lo, float hi, CropKind kind,
                   float* out, ChannelOrder order, WarpPath path) {
  CV_Assert(!frame.empty() && frame.type() == CV_8UC3);
  if (path == WarpPath::Avx2 && !cpu_has_avx2()) throw std::invalid_argument("warp_to_input: this processor has no AVX2");
  const bool avx2 = path == WarpPath::Avx2 || (path == WarpPath::Auto && cpu_has_avx2());
  const bool swap = order == ChannelOrder::Bgr;
  if (kind == CropKind::Detector) {
    (swap ? warp_pixels<true, true> : warp_pixels<false, true>)(frame, m, in_w, in_h, lo, hi, out, avx2);
  } else {
    (swap ? warp_pixels<true, false> : warp_pixels<false, false>)(frame, m, in_w, in_h, lo, hi, out, avx2);
  }
}

}  // namespace velmora::vision
