#pragma once
// Turns each 1024-sample block of microphone audio into the reading every listening page
// receives: the block's level, a held peak, three frequency bands (bass, mid, treble) each as
// an immediate and a damped value over the band's own long-term average (so steady sound
// reads about 1.0, the same formula the pages' effect engine uses), a beat flag, a tempo
// estimate, and the three waveforms as unsigned bytes (128 = silence).
//
// One Analysis belongs to one opening of the microphone: the capture makes a new one for the
// rate the stream opened at and calls feed() once per block on the audio library's callback
// thread. Single-threaded, no lock of its own; a returned reading is a new object every block
// and is never changed afterwards, so the capture may publish it to any number of readers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace velmora::audio {

// Samples per capture block, length of the transform, bytes per waveform buffer.
inline constexpr std::size_t BLOCK = 1024;

// A frequency band: its reading's name and its edges in Hz.
struct Band {
  std::string_view name;
  double lo_hz;
  double hi_hz;
};
// In the order of the band readings.
inline constexpr std::array<Band, 3> BANDS = {{{"bass", 20.0, 320.0}, {"mid", 320.0, 2800.0}, {"treb", 2800.0, 11025.0}}};

// A beat needs the bass reading (immediate bass over its long-term average) above this...
inline constexpr double BEAT_LEVEL = 1.25;
// ...and strictly more than this many seconds since the previous beat.
inline constexpr double BEAT_GAP_S = 0.24;

// Transform bins of each band in BANDS order: first inclusive, second exclusive.
using BandBins = std::array<std::pair<int, int>, 3>;

// The bins of each band at `rate` Hz. A band includes the bin its upper edge falls in, so
// neighbouring bands share the bin of their common edge; bin 512 (half the rate) is in none.
BandBins band_bins(int rate);

// The scalar part of a reading, in the order the stream writes it.
struct AudioScalars {
  double bass = 0.0;      // immediate bass sum over the long-term bass sum
  double bass_att = 0.0;  // damped bass sum over the long-term bass sum
  double mid = 0.0;
  double mid_att = 0.0;
  double treb = 0.0;
  double treb_att = 0.0;
  double level = 0.0;  // RMS of this block's mono samples, full-scale units, not held
  double peak = 0.0;   // held peak after this block, full-scale units
  bool beat = false;   // a beat was detected on this block
  std::optional<int> bpm;  // tempo estimate, 40 to 200; none until four beat gaps agree

  // {"bass", "bass_att", "mid", "mid_att", "treb", "treb_att", "level", "peak", "beat", "bpm"}
  // in this order; bpm is null when there is no tempo.
  Json to_json() const;
};

// One block's reading: the scalars and the mono, left and right waveforms, one byte each
// sample (BLOCK bytes).
struct AudioReading {
  AudioScalars scalars;
  std::vector<std::uint8_t> mono;
  std::vector<std::uint8_t> left;
  std::vector<std::uint8_t> right;
};

// Samples as unsigned bytes for the pages' waveform view: x * 127 + 128, clipped to 0..255,
// fraction dropped. 0.0 gives 128, +1.0 gives 255, -1.0 gives 1; a sample that is not a
// number gives 128 (silence).
std::vector<std::uint8_t> bytes(std::span<const float> samples);

class Analysis {
 public:
  // Monotonic time in seconds; any origin.
  using Clock = std::function<double()>;

  // `rate`: the sample rate of the blocks in Hz (> 0, else ValueError). `clock` is read once
  // per feed() for the time step between blocks; the system's steady clock unless a test
  // injects its own.
  explicit Analysis(int rate, Clock clock = {});
  ~Analysis();
  Analysis(Analysis&&) noexcept;
  Analysis& operator=(Analysis&&) noexcept;
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;

  // One block, gain already applied, in full-scale units; `mono` is (left + right) / 2 (all
  // three the same samples on a one-channel device). Only `mono` is analysed; `left` and
  // `right` only become waveforms. Each must hold exactly BLOCK samples, else ValueError and
  // the state is left as it was. A sample that is not a finite number counts as silence in
  // the analysis, so one bad sample cannot poison the long-term averages for the rest of the
  // opening.
  AudioReading feed(std::span<const float> mono, std::span<const float> left, std::span<const float> right);

 private:
  struct Fft;  // the transform's plan and buffers

  int rate_;
  BandBins bins_;
  std::array<float, BLOCK> window_;
  Clock clock_;
  std::unique_ptr<Fft> fft_;

  std::array<double, 3> imm_{0.0, 0.0, 0.0};
  std::array<double, 3> avg_{0.0, 0.0, 0.0};
  std::array<double, 3> long_{1e-06, 1e-06, 1e-06};
  double peak_ = 0.0;
  std::optional<double> last_beat_;  // none until the first beat
  std::vector<double> intervals_;    // in-range gaps between beats, oldest first, at most 8
  std::optional<int> bpm_;
  std::optional<double> t_;  // clock time of the previous feed
  bool t_first_ = true;
};

}  // namespace velmora::audio
