#include "audio/sound_analysis.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"

namespace velmora::audio {
namespace {

constexpr int RATE = 48000;
constexpr double BLOCK_S = 1024.0 / RATE;

using Block = std::vector<float>;

Block silence() { return Block(BLOCK, 0.0f); }

// A sine that continues across blocks: `first_sample` is the block's position in the stream.
Block sine(double hz, double amp, int rate = RATE, std::int64_t first_sample = 0) {
  Block b(BLOCK);
  for (std::size_t n = 0; n < BLOCK; ++n) {
    const double t = static_cast<double>(first_sample + static_cast<std::int64_t>(n)) / rate;
    b[n] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * t));
  }
  return b;
}

Block noise(double amp, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(static_cast<float>(-amp), static_cast<float>(amp));
  Block b(BLOCK);
  for (auto& x : b) x = d(rng);
  return b;
}

Block plus(Block a, const Block& b) {
  for (std::size_t n = 0; n < a.size(); ++n) a[n] += b[n];
  return a;
}

// An analysis on a scripted clock: each block arrives at the time the test names.
struct Script {
  explicit Script(int rate = RATE) : an(rate, [this] { return now; }) {}
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  AudioScalars at(double t, const Block& b) {
    now = t;
    return an.feed(b, b, b).scalars;
  }

  double now = 0.0;
  Analysis an;
};

// A bass kick over silence. Silent blocks every 50 ms fill the time between kicks, so the
// long-term bass average stays low and every kick reads well above the beat level.
struct Drummer {
  explicit Drummer(double start) : last(start) { s.at(start, silence()); }

  AudioScalars kick(double t) {
    for (double f = last + 0.05; f < t - 0.01; f += 0.05) s.at(f, silence());
    last = t;
    return s.at(t, sine(100.0, 0.8));
  }

  Script s;
  double last;
};

TEST(SoundAnalysis, BandBinsAtCommonRates) {
  struct Case {
    int rate;
    BandBins expected;  // hi exclusive: one above the last bin of the band
  };
  const std::vector<Case> cases = {
      {44100, {{{0, 8}, {7, 66}, {65, 257}}}},
      {48000, {{{0, 7}, {6, 60}, {59, 236}}}},
      {96000, {{{0, 4}, {3, 30}, {29, 118}}}},
      {16000, {{{1, 21}, {20, 180}, {179, 512}}}},  // the treble ends at bin 511
      {8000, {{{2, 41}, {40, 359}, {358, 512}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(band_bins(c.rate), c.expected);
  }
}

TEST(SoundAnalysis, BytesMapFullScaleToTheWaveformRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> in = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, -1.001f, 2.0f, -2.0f, 1.5f, nan, inf, -inf};
  const std::vector<std::uint8_t> expected = {128, 191, 64, 255, 1, 0, 255, 0, 255, 128, 255, 0};
  EXPECT_EQ(bytes(in), expected);
  EXPECT_TRUE(bytes({}).empty());
}

TEST(SoundAnalysis, FirstBlockReadsOneInEveryBand) {
  // Sound in every band: the first block seeds both averages, so every band reads 1.0.
  for (int rate : {16000, 44100, 48000, 96000}) {
    SCOPED_TRACE(rate);
    Analysis an(rate);  // the system's own clock
    const Block b = plus(plus(sine(100.0, 0.3, rate), sine(1000.0, 0.3, rate)), sine(4000.0, 0.3, rate));
    const AudioReading r = an.feed(b, b, b);
    const AudioScalars& s = r.scalars;
    for (double v : {s.bass, s.bass_att, s.mid, s.mid_att, s.treb, s.treb_att}) EXPECT_NEAR(v, 1.0, 1e-9);
    double sum_sq = 0.0;
    double pk = 0.0;
    for (float x : b) {
      sum_sq += double(x) * x;
      pk = std::max(pk, std::abs(double(x)));
    }
    EXPECT_NEAR(s.level, std::sqrt(sum_sq / BLOCK), 1e-7);
    EXPECT_DOUBLE_EQ(s.peak, pk);
    EXPECT_FALSE(s.beat);
    EXPECT_EQ(s.bpm, std::nullopt);
    EXPECT_EQ(r.mono, bytes(b));
    EXPECT_EQ(r.mono.size(), BLOCK);
  }
}

TEST(SoundAnalysis, OnlyMonoIsAnalysedLeftAndRightOnlyBecomeWaveforms) {
  Script s;
  const Block left(BLOCK, 0.5f), right(BLOCK, -0.5f);
  s.now = 1.0;
  const AudioReading r = s.an.feed(silence(), left, right);
  const AudioScalars& v = r.scalars;
  for (double x : {v.bass, v.bass_att, v.mid, v.mid_att, v.treb, v.treb_att, v.level, v.peak}) EXPECT_EQ(x, 0.0);
  EXPECT_EQ(r.mono, std::vector<std::uint8_t>(BLOCK, 128));
  EXPECT_EQ(r.left, std::vector<std::uint8_t>(BLOCK, 191));
  EXPECT_EQ(r.right, std::vector<std::uint8_t>(BLOCK, 64));
}

TEST(SoundAnalysis, GainedSamplesAreReadUnclippedButTheWaveformSaturates) {
  Script s;
  const Block loud(BLOCK, 1.5f);
  s.now = 1.0;
  const AudioReading r = s.an.feed(loud, loud, loud);
  EXPECT_NEAR(r.scalars.level, 1.5, 1e-12);
  EXPECT_DOUBLE_EQ(r.scalars.peak, 1.5);
  EXPECT_EQ(r.mono, std::vector<std::uint8_t>(BLOCK, 255));
}

TEST(SoundAnalysis, SilenceReadsZeroAndSoundAfterItStaysFinite) {
  Script s;
  for (int i = 0; i < 500; ++i) {
    const AudioScalars v = s.at(i * BLOCK_S, silence());
    for (double x : {v.bass, v.bass_att, v.mid, v.mid_att, v.treb, v.treb_att, v.level, v.peak}) ASSERT_EQ(x, 0.0);
    ASSERT_FALSE(v.beat);
    ASSERT_EQ(v.bpm, std::nullopt);
  }
  // The long-term sum has decayed to nothing; the floored divisor keeps the reading finite
  // (about 1 / (1 - 0.992^(30 dt)) = 195 for the first loud block).
  const AudioScalars v = s.at(500 * BLOCK_S, sine(100.0, 0.5));
  EXPECT_TRUE(std::isfinite(v.bass));
  EXPECT_NEAR(v.bass, 1.0 / (1.0 - std::pow(0.992, 30.0 * BLOCK_S)), 1.0);
  EXPECT_TRUE(v.beat);
}

TEST(SoundAnalysis, AToneLiftsOnlyItsOwnBand) {
  struct Case {
    const char* name;
    double hz;
    double AudioScalars::*lifted;
  };
  const std::vector<Case> cases = {
      {"bass", 100.0, &AudioScalars::bass},
      {"mid", 1000.0, &AudioScalars::mid},
      {"treble", 5000.0, &AudioScalars::treb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    std::mt19937 rng(7);
    int i = 0;
    for (; i < 300; ++i) s.at(i * BLOCK_S, noise(0.05, rng));  // a steady noise floor, ~6 s
    const AudioScalars v = s.at(i * BLOCK_S, plus(noise(0.05, rng), sine(c.hz, 0.5, RATE, i * 1024)));
    for (double AudioScalars::*band : {&AudioScalars::bass, &AudioScalars::mid, &AudioScalars::treb}) {
      if (band == c.lifted) {
        EXPECT_GT(v.*band, 1.5);
      } else {
        EXPECT_NEAR(v.*band, 1.0, 0.2);
      }
    }
  }
}

TEST(SoundAnalysis, SteadyToneSettlesAtOneAndTheDampedValueLags) {
  // 1031.25 Hz sits on bin 22 at 48000 Hz, so every block of the tone has the same band sum.
  constexpr double HZ = 1031.25;
  Script s;
  int i = 0;
  for (; i < 100; ++i) s.at(i * BLOCK_S, sine(HZ, 0.1, RATE, i * 1024));
  // Five times louder: the immediate value jumps, the damped one follows part of the way
  // (retention 0.2 per 1/30 s while rising), both over the slowly following long-term sum.
  const AudioScalars step = s.at(i * BLOCK_S, sine(HZ, 0.5, RATE, i * 1024));
  ++i;
  const double k = std::pow(0.2, 30.0 * BLOCK_S);
  const double long_k = std::pow(0.992, 30.0 * BLOCK_S);
  const double long_sum = long_k + 5.0 * (1.0 - long_k);
  EXPECT_NEAR(step.mid, 5.0 / long_sum, 0.01);
  EXPECT_NEAR(step.mid_att, (k + 5.0 * (1.0 - k)) / long_sum, 0.01);
  AudioScalars v;
  for (const int end = i + 1500; i < end; ++i) v = s.at(i * BLOCK_S, sine(HZ, 0.5, RATE, i * 1024));
  EXPECT_NEAR(v.mid, 1.0, 0.005);
  EXPECT_NEAR(v.mid_att, 1.0, 0.005);
}

TEST(SoundAnalysis, HeldPeakFallsOnePointFivePerSecondAndStallsAreCapped) {
  Block spike = silence();
  spike[300] = -1.0f;
  {
    Script s;
    EXPECT_DOUBLE_EQ(s.at(0.0, spike).peak, 1.0);
    AudioScalars v;
    for (int i = 1; i <= 31; ++i) v = s.at(i * BLOCK_S, silence());
    EXPECT_NEAR(v.peak, 1.0 - 1.5 * 31 * BLOCK_S, 1e-12);  // about 0.008 left after 0.66 s
    EXPECT_EQ(s.at(32 * BLOCK_S, silence()).peak, 0.0);    // never below the block's own peak
  }
  {
    // One second without a block damps like a quarter of a second.
    Script s;
    s.at(10.0, spike);
    EXPECT_NEAR(s.at(11.0, silence()).peak, 1.0 - 1.5 * 0.25, 1e-12);
  }
}

TEST(SoundAnalysis, TempoIsTheMedianBeatGap) {
  struct Case {
    const char* name;
    std::vector<double> beats;  // times of the kicks; every one is a beat
    int bpm;                    // after the fifth beat (four gaps)
  };
  // Gaps equal to their literal exactly: 0 - (-g), g - 0 and 2g - g are exact in binary.
  const std::vector<Case> cases = {
      {"every 0.5 s", {0.0, 0.5, 1.0, 1.5, 2.0}, 120},
      {"0.5 0.5 0.6 0.6 takes the upper middle", {0.0, 0.5, 1.0, 1.6, 2.2}, 100},
      {"gaps of exactly 0.3 s count", {-0.3, 0.0, 0.3, 0.6, 1.1}, 200},
      {"gaps of exactly 1.5 s count", {-1.5, 0.0, 1.5, 3.0, 3.5}, 40},
      {"62.5 rounds to the even 62", {-0.96, 0.0, 0.96, 1.92, 2.92}, 62},
      {"187.5 rounds to the even 188", {-0.32, 0.0, 0.32, 0.64, 1.14}, 188},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drummer d(c.beats.front() - 0.5);
    for (std::size_t k = 0; k < c.beats.size(); ++k) {
      const AudioScalars v = d.kick(c.beats[k]);
      EXPECT_TRUE(v.beat);
      EXPECT_GT(v.bass, BEAT_LEVEL);
      if (k < 4) EXPECT_EQ(v.bpm, std::nullopt) << "beat " << k;
      else EXPECT_EQ(v.bpm, c.bpm);
    }
    // The tempo holds between beats.
    EXPECT_EQ(d.s.at(c.beats.back() + 0.1, silence()).bpm, c.bpm);
  }
}

TEST(SoundAnalysis, GapsOutsideTheTempoRangeClearTheTempo) {
  Drummer d(-0.5);
  for (double t : {0.0, 0.5, 1.0, 1.5, 2.0}) d.kick(t);
  ASSERT_EQ(d.s.at(2.1, silence()).bpm, 120);

  // 0.2 s after a beat is too soon to be one: nothing changes.
  AudioScalars v = d.kick(2.2);
  EXPECT_FALSE(v.beat);
  EXPECT_EQ(v.bpm, 120);
  // 0.25 s after the beat is one, but a gap below 0.3 s breaks the tempo.
  v = d.kick(2.25);
  EXPECT_TRUE(v.beat);
  EXPECT_EQ(v.bpm, std::nullopt);

  // Four good gaps bring it back; a gap above 1.5 s clears it again.
  for (double t : {2.75, 3.25, 3.75}) EXPECT_EQ(d.kick(t).bpm, std::nullopt);
  EXPECT_EQ(d.kick(4.25).bpm, 120);
  v = d.kick(6.0);
  EXPECT_TRUE(v.beat);
  EXPECT_EQ(v.bpm, std::nullopt);
}

TEST(SoundAnalysis, OnlyTheLastEightGapsCount) {
  Drummer d(-0.5);
  double t = 0.0;
  d.kick(t);
  for (int k = 0; k < 8; ++k) d.kick(t += 0.5);
  ASSERT_EQ(d.s.at(t + 0.1, silence()).bpm, 120);
  // Each one-second gap pushes out the oldest half-second one; the median (the upper middle
  // of eight) turns once four of the eight are one second long.
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(d.kick(t += 1.0).bpm, 120) << "gap " << k;
  EXPECT_EQ(d.kick(t += 1.0).bpm, 60);
}

TEST(SoundAnalysis, KickDrumAt120BpmInACapturedStream) {
  // A continuous stream on the block clock: 150 ms decaying 100 Hz kicks every 0.5 s, the
  // first at 0.25 s, over a quiet noise floor. Beats land on whole blocks, so each gap is 23
  // or 24 blocks (0.491 or 0.512 s) and the tempo reads 117 or 122.
  Script s;
  std::mt19937 rng(3);
  const std::int64_t kick_every = RATE / 2;
  const std::int64_t kick_len = RATE * 150 / 1000;
  const std::int64_t kick_offset = RATE / 4;
  int beats = 0;
  int kicks = 0;
  AudioScalars v;
  for (int i = 0; i < 300; ++i) {  // 6.4 s
    const std::int64_t first = static_cast<std::int64_t>(i) * 1024;
    Block b = noise(0.01, rng);
    for (std::size_t n = 0; n < BLOCK; ++n) {
      const std::int64_t pos = (first + static_cast<std::int64_t>(n) + kick_every - kick_offset) % kick_every;
      if (pos == 0) ++kicks;
      if (pos < kick_len) {
        const double t = static_cast<double>(pos) / RATE;
        b[n] += static_cast<float>(0.8 * std::exp(-t / 0.05) * std::sin(2.0 * std::numbers::pi * 100.0 * t));
      }
    }
    v = s.at(i * BLOCK_S, b);
    if (v.beat) ++beats;
  }
  EXPECT_EQ(beats, kicks);
  ASSERT_TRUE(v.bpm.has_value());
  EXPECT_GE(*v.bpm, 117);
  EXPECT_LE(*v.bpm, 122);
}

TEST(SoundAnalysis, NonFiniteSamplesDoNotPoisonLaterReadings) {
  Script s;
  Block bad = sine(1000.0, 0.5);
  bad[10] = std::numeric_limits<float>::quiet_NaN();
  bad[20] = std::numeric_limits<float>::infinity();
  s.now = 0.0;
  const AudioReading r = s.an.feed(bad, bad, bad);
  const AudioScalars& v = r.scalars;
  for (double x : {v.bass, v.bass_att, v.mid, v.mid_att, v.treb, v.treb_att, v.level, v.peak}) {
    EXPECT_TRUE(std::isfinite(x));
  }
  EXPECT_EQ(r.mono[10], 128);
  EXPECT_EQ(r.mono[20], 255);
  for (int i = 1; i < 50; ++i) {
    const AudioScalars w = s.at(i * BLOCK_S, sine(1000.0, 0.5, RATE, i * 1024));
    ASSERT_TRUE(std::isfinite(w.mid) && std::isfinite(w.mid_att) && std::isfinite(w.peak));
  }
  EXPECT_NEAR(s.at(50 * BLOCK_S, sine(1000.0, 0.5, RATE, 50 * 1024)).mid, 1.0, 0.05);
}

TEST(SoundAnalysis, WrongBlockSizesAndRatesAreRefused) {
  EXPECT_THROW(Analysis(0), ValueError);
  EXPECT_THROW(Analysis(-44100), ValueError);

  Script s;
  const Block good = sine(1000.0, 0.5);
  const Block short_block(512, 0.9f), long_block(1025, 0.9f), empty;
  struct Case {
    const char* name;
    const Block& mono;
    const Block& left;
    const Block& right;
  };
  const std::vector<Case> cases = {
      {"short mono", short_block, short_block, short_block},
      {"long mono", long_block, long_block, long_block},
      {"empty", empty, empty, empty},
      {"short left", good, short_block, good},
      {"long right", good, good, long_block},
  };
  s.now = 5.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(s.an.feed(c.mono, c.left, c.right), ValueError);
  }
  // The refused blocks left no trace: the next block still seeds the averages.
  const AudioScalars v = s.at(5.0, good);
  EXPECT_NEAR(v.mid, 1.0, 1e-9);
  EXPECT_LT(v.peak, 0.51);  // the refused 0.9 samples never reached the held peak
}

TEST(SoundAnalysis, ScalarsSerialiseInStreamOrder) {
  AudioScalars s{1.5, 1.25, 0.5, 0.75, 0.0, 0.0, 0.25, 0.5, true, 120};
  Json j = s.to_json();
  EXPECT_EQ(j.dump(),
            R"({"bass":1.5,"bass_att":1.25,"mid":0.5,"mid_att":0.75,"treb":0.0,"treb_att":0.0,)"
            R"("level":0.25,"peak":0.5,"beat":true,"bpm":120})");
  s.bpm.reset();
  s.level = std::numeric_limits<double>::infinity();
  j = s.to_json();
  EXPECT_TRUE(j["bpm"].is_null());
  EXPECT_TRUE(j["level"].is_null());
}

}  // namespace
}  // namespace velmora::audio
