#include "audio/sound_analysis.h"

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>

#include "core/errors.h"
#include "core/pyround.h"

namespace velmora::audio {
namespace {

// Time step of the first block, when there is no previous block to measure from.
constexpr double FIRST_DT_S = 1.0 / 60.0;
// A stall between blocks (a busy machine, a device hiccup) damps at most this much at once.
constexpr double MAX_DT_S = 0.25;
// The held peak falls this many full-scale units per second.
constexpr double PEAK_FALL_PER_S = 1.5;
// Every retention below is defined per 1/30 s and raised to dt * 30, so the smoothing does
// not depend on the block rate.
constexpr double REFERENCE_RATE = 30.0;
constexpr double LONG_RETENTION = 0.992;
constexpr double RISE_RETENTION = 0.2;  // the damped value follows a rising band quickly...
constexpr double FALL_RETENTION = 0.5;  // ...and lets it go more slowly
// The long-term sums start here and the divisor never goes below it, so silence reads 0.0
// rather than dividing by zero.
constexpr double LONG_FLOOR = 1e-06;
// Beat gaps outside this range (seconds) are not a tempo: 40 to 200 beats per minute.
constexpr double MIN_GAP_S = 0.3;
constexpr double MAX_GAP_S = 1.5;
constexpr std::size_t MAX_GAPS = 8;
constexpr std::size_t MIN_GAPS_FOR_TEMPO = 4;

constexpr double BYTE_SCALE = 127.0;
constexpr double BYTE_OFFSET = 128.0;

// FFTW's planner keeps global state and is not thread-safe (only fftw_execute is), and an
// analysis is made and dropped on whatever thread opens or closes the microphone.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

// The immediate and damped readings of each band, in BANDS order.
constexpr std::array<std::pair<double AudioScalars::*, double AudioScalars::*>, 3> BAND_FIELDS = {{
    {&AudioScalars::bass, &AudioScalars::bass_att},
    {&AudioScalars::mid, &AudioScalars::mid_att},
    {&AudioScalars::treb, &AudioScalars::treb_att},
}};

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Symmetric Hann window: both end coefficients are 0.
std::array<float, BLOCK> hann_window() {
  std::array<float, BLOCK> w{};
  for (std::size_t n = 0; n < BLOCK; ++n) {
    w[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                   static_cast<double>(BLOCK - 1)));
  }
  return w;
}

}  // namespace

BandBins band_bins(int rate) {
  const double width = static_cast<double>(rate) / static_cast<double>(BLOCK);
  constexpr int HALF = static_cast<int>(BLOCK / 2);
  BandBins bins{};
  for (std::size_t i = 0; i < BANDS.size(); ++i) {
    // Clamped before the conversion so that a very low rate cannot overflow the integer.
    const double lo = std::clamp(std::trunc(BANDS[i].lo_hz / width), 0.0, static_cast<double>(HALF));
    const double hi = std::min(std::trunc(BANDS[i].hi_hz / width) + 1.0, static_cast<double>(HALF));
    bins[i] = {static_cast<int>(lo), static_cast<int>(hi)};
  }
  return bins;
}

Json AudioScalars::to_json() const {
  return Json{{"bass", number_or_null(bass)}, {"bass_att", number_or_null(bass_att)},
              {"mid", number_or_null(mid)},   {"mid_att", number_or_null(mid_att)},
              {"treb", number_or_null(treb)}, {"treb_att", number_or_null(treb_att)},
              {"level", number_or_null(level)}, {"peak", number_or_null(peak)},
              {"beat", beat},                 {"bpm", bpm ? Json(*bpm) : Json(nullptr)}};
}

std::vector<std::uint8_t> bytes(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double x = samples[i];
    // A NaN would survive the clip, and converting it to an integer is undefined.
    const double y = std::isnan(x) ? BYTE_OFFSET : std::clamp(x * BYTE_SCALE + BYTE_OFFSET, 0.0, 255.0);
    out[i] = static_cast<std::uint8_t>(y);
  }
  return out;
}

struct Analysis::Fft {
  Fft() {
    in = fftw_alloc_real(BLOCK);
    out = fftw_alloc_complex(BLOCK / 2 + 1);
    if (in == nullptr || out == nullptr) {
      release();
      throw OsError("Sound analysis could not allocate its transform buffers (out of memory)");
    }
    std::lock_guard lock(planner_mutex());
    // Estimated, not measured: planning then takes microseconds and leaves the buffers alone.
    plan = fftw_plan_dft_r2c_1d(static_cast<int>(BLOCK), in, out, FFTW_ESTIMATE);
    if (plan == nullptr) {
      release();
      throw OsError("FFTW could not plan a real transform of 1024 samples");
    }
  }
  ~Fft() { release(); }
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  void release() {
    if (plan != nullptr) {
      std::lock_guard lock(planner_mutex());
      fftw_destroy_plan(plan);
      plan = nullptr;
    }
    fftw_free(in);
    fftw_free(out);
    in = nullptr;
    out = nullptr;
  }

  double magnitude(int k) const { return std::hypot(out[k][0], out[k][1]); }

  double* in = nullptr;
  fftw_complex* out = nullptr;
  fftw_plan plan = nullptr;
};

Analysis::Analysis(int rate, Clock clock)
    : rate_(rate), clock_(clock ? std::move(clock) : Clock(steady_seconds)) {
  if (rate <= 0) {
    throw ValueError("Sound analysis needs a sample rate above 0 Hz, got " + std::to_string(rate) +
                     "; pass the rate the capture stream opened at");
  }
  bins_ = band_bins(rate_);
  window_ = hann_window();
  fft_ = std::make_unique<Fft>();
}

Analysis::~Analysis() = default;
Analysis::Analysis(Analysis&&) noexcept = default;
Analysis& Analysis::operator=(Analysis&&) noexcept = default;

AudioReading Analysis::feed(std::span<const float> mono, std::span<const float> left, std::span<const float> right) {
  if (mono.size() != BLOCK || left.size() != BLOCK || right.size() != BLOCK) {
    throw ValueError("Sound analysis takes blocks of exactly 1024 samples per channel, got " +
                     std::to_string(mono.size()) + " mono, " + std::to_string(left.size()) + " left and " +
                     std::to_string(right.size()) + " right; open the stream with 1024 frames per buffer");
  }

  // The step comes from the clock at the call, not from the sample count.
  const double now = clock_();
  const double dt = t_ ? std::min(MAX_DT_S, now - *t_) : FIRST_DT_S;
  t_ = now;

  double sum_sq = 0.0;
  double pk = 0.0;
  for (std::size_t n = 0; n < BLOCK; ++n) {
    const double x = std::isfinite(mono[n]) ? static_cast<double>(mono[n]) : 0.0;
    sum_sq += x * x;
    pk = std::max(pk, std::abs(x));
    fft_->in[n] = x * static_cast<double>(window_[n]);
  }
  const double level = std::sqrt(sum_sq / static_cast<double>(BLOCK));
  peak_ = std::max(pk, peak_ - PEAK_FALL_PER_S * dt);

  // Unscaled forward transform: X[k] = sum x[n] e^(-2 pi i k n / N), k = 0..512.
  fftw_execute(fft_->plan);

  const double long_k = std::pow(LONG_RETENTION, dt * REFERENCE_RATE);
  const bool first = t_first_;
  t_first_ = false;

  AudioReading reading;
  AudioScalars& s = reading.scalars;
  for (std::size_t i = 0; i < BANDS.size(); ++i) {
    double sum = 0.0;
    for (int k = bins_[i].first; k < bins_[i].second; ++k) sum += fft_->magnitude(k);
    imm_[i] = sum;
    if (first) {
      avg_[i] = sum;
      long_[i] = sum;
    }
    const double k = std::pow(imm_[i] > avg_[i] ? RISE_RETENTION : FALL_RETENTION, dt * REFERENCE_RATE);
    avg_[i] = avg_[i] * k + imm_[i] * (1.0 - k);
    long_[i] = long_[i] * long_k + imm_[i] * (1.0 - long_k);
    const double divisor = long_[i] > LONG_FLOOR ? long_[i] : LONG_FLOOR;
    s.*BAND_FIELDS[i].first = imm_[i] / divisor;
    s.*BAND_FIELDS[i].second = avg_[i] / divisor;
  }

  bool beat = false;
  if (s.bass > BEAT_LEVEL && (!last_beat_ || now - *last_beat_ > BEAT_GAP_S)) {
    beat = true;
    if (last_beat_) {
      const double gap = now - *last_beat_;
      if (gap >= MIN_GAP_S && gap <= MAX_GAP_S) {
        intervals_.push_back(gap);
        if (intervals_.size() > MAX_GAPS) {
          intervals_.erase(intervals_.begin(), intervals_.end() - static_cast<std::ptrdiff_t>(MAX_GAPS));
        }
      } else {
        // A missed or doubled beat breaks the tempo; it comes back after four good gaps.
        intervals_.clear();
      }
    }
    last_beat_ = now;
  }

  if (intervals_.size() >= MIN_GAPS_FOR_TEMPO) {
    std::vector<double> sorted = intervals_;
    std::sort(sorted.begin(), sorted.end());
    // For an even count the upper of the two middle gaps.
    const double median = sorted[sorted.size() / 2];
    bpm_ = static_cast<int>(py_round_int(60.0 / median));
  } else if (intervals_.empty()) {
    bpm_.reset();
  }

  s.level = level;
  s.peak = peak_;
  s.beat = beat;
  s.bpm = bpm_;

  reading.mono = bytes(mono);
  reading.left = bytes(left);
  reading.right = bytes(right);
  return reading;
}

}  // namespace velmora::audio
