// Mask cleaning and the motion gauge on synthetic masks and landmark sets.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "silhouette/mask_filter.h"

namespace velmora::silhouette {
namespace {

std::vector<std::array<double, 3>> still_set(int n, double dx_first = 0.0) {
  std::vector<std::array<double, 3>> kp;
  for (int i = 0; i < n; ++i) kp.push_back({100.0 + i * 10 + (i == 0 ? dx_first : 0.0), 200.0, 0.9});
  return kp;
}

TEST(MotionGauge, NoneUntilHalfAWindowThenTheDisplacementOverTheSpan) {
  MotionGauge g;
  for (int ms : {0, 16, 32, 48}) {
    EXPECT_FALSE(g.update(ms / 1000.0, still_set(33, ms * 0.1))) << ms;
  }
  const auto v = g.update(0.064, still_set(33, 6.4));
  ASSERT_TRUE(v);
  EXPECT_NEAR(*v, 6.4 / 0.064, 1e-3);
}

TEST(MotionGauge, OneMovingLandmarkIsTheSpeedStillIsZero) {
  MotionGauge g;
  g.update(0.0, still_set(33));
  EXPECT_NEAR(*g.update(0.1, still_set(33, 10.0)), 100.0, 1e-3);
  MotionGauge h;
  h.update(0.0, still_set(33));
  EXPECT_DOUBLE_EQ(*h.update(0.1, still_set(33)), 0.0);
}

TEST(MotionGauge, ReferenceMovesWithTheWindow) {
  MotionGauge g;
  const double ts[] = {0.00, 0.06, 0.10, 0.12, 0.17};
  // The first landmark moves 1 px per 10 ms: x = 100 * t.
  std::vector<std::optional<double>> out;
  for (double t : ts) out.push_back(g.update(t, still_set(33, t * 100.0)));
  EXPECT_FALSE(out[0]);
  EXPECT_NEAR(*out[1], 6.0 / 0.06, 1e-2);
  EXPECT_NEAR(*out[2], 10.0 / 0.10, 1e-2);
  EXPECT_NEAR(*out[3], 12.0 / 0.12, 1e-2);
  EXPECT_NEAR(*out[4], 11.0 / 0.11, 1e-2);  // reference now the 0.06 s entry
}

TEST(MotionGauge, BadSetsForgetAndACountChangeWaitsItOut) {
  MotionGauge g;
  g.update(0.0, still_set(33));
  EXPECT_FALSE(g.update(0.1, std::nullopt));
  EXPECT_FALSE(g.update(0.2, still_set(33)));  // history was forgotten
  MotionGauge flat;
  flat.update(0.0, still_set(33));
  EXPECT_FALSE(flat.update(0.1, std::optional<std::vector<std::vector<double>>>({{1.0}, {2.0}})));
  EXPECT_FALSE(flat.update(0.2, still_set(33)));
  MotionGauge change;
  change.update(0.00, still_set(33));
  change.update(0.05, still_set(33));
  EXPECT_FALSE(change.update(0.10, still_set(17)));
  EXPECT_FALSE(change.update(0.16, still_set(17)));  // reference is still a 33-point entry
  EXPECT_TRUE(change.update(0.27, still_set(17)));   // old shape trimmed, no reset needed
}

cv::Mat person(int w = 960, int h = 540, float inside = 0.9f) {
  cv::Mat m(h, w, CV_32F, cv::Scalar(0.05f));
  cv::rectangle(m, cv::Rect(w / 3, h / 4, w / 3, h / 2), cv::Scalar(inside), cv::FILLED);
  return m;
}

TEST(MaskFilter, ToU8RoundsHalfToEvenAndFoldsNegatives) {
  cv::Mat c = (cv::Mat_<float>(1, 5) << 0.0f, 1.0f, 0.5f, 1.5f, -0.2f);
  const cv::Mat u = MaskFilter::to_u8(c);
  EXPECT_EQ(u.at<std::uint8_t>(0, 0), 0);
  EXPECT_EQ(u.at<std::uint8_t>(0, 1), 255);
  EXPECT_EQ(u.at<std::uint8_t>(0, 2), 128);
  EXPECT_EQ(u.at<std::uint8_t>(0, 3), 255);
  EXPECT_EQ(u.at<std::uint8_t>(0, 4), 51);
}

TEST(MaskFilter, MotionThresholdIsStrictAndAMovingFrameGoesOutUntouched) {
  const cv::Mat conf = person();
  cv::Mat speck = conf.clone();
  cv::rectangle(speck, cv::Rect(10, 10, 4, 4), cv::Scalar(0.95f), cv::FILLED);  // a lone speck
  for (std::optional<double> still : {std::optional<double>(), std::optional<double>(32.0)}) {
    MaskFilter f;
    const cv::Mat out = f.process(speck, still);
    EXPECT_LT(out.at<std::uint8_t>(12, 12), 128) << "a still frame loses its speck";
  }
  MaskFilter f;
  const cv::Mat out = f.process(speck, 33.0);
  EXPECT_EQ(cv::norm(out, MaskFilter::to_u8(speck), cv::NORM_INF), 0.0);
}

TEST(MaskFilter, HysteresisHoldsStateInsideTheMargin) {
  MaskFilter f(0.1, 3, 600, 0, 1.0);  // full-size work, no speck removal
  cv::Mat a(64, 64, CV_32F, cv::Scalar(0.0f));
  a(cv::Rect(0, 0, 32, 64)).setTo(0.9f);  // left half on
  f.process(a);
  cv::Mat b(64, 64, CV_32F, cv::Scalar(0.0f));
  b(cv::Rect(0, 0, 16, 64)).setTo(0.45f);   // on, now at 0.45: stays on
  b(cv::Rect(16, 0, 16, 64)).setTo(0.39f);  // on, now at 0.39: turns off
  b(cv::Rect(32, 0, 16, 64)).setTo(0.55f);  // off, now at 0.55: stays off
  b(cv::Rect(48, 0, 16, 64)).setTo(0.61f);  // off, now at 0.61: turns on
  const cv::Mat out = f.process(b);
  EXPECT_GE(out.at<std::uint8_t>(10, 5), 128);
  EXPECT_LE(out.at<std::uint8_t>(10, 20), 127);
  EXPECT_LE(out.at<std::uint8_t>(10, 40), 127);
  EXPECT_GE(out.at<std::uint8_t>(10, 60), 128);
  // The confidence is kept, only pushed across the 128 line.
  EXPECT_EQ(out.at<std::uint8_t>(10, 5), 128);   // 0.45 -> 115, raised to 128
  EXPECT_EQ(out.at<std::uint8_t>(10, 20), 99);   // 0.39 -> 99, off
  EXPECT_EQ(out.at<std::uint8_t>(10, 40), 127);  // 0.55 -> 140, lowered to 127
  EXPECT_EQ(out.at<std::uint8_t>(10, 60), 156);  // 0.61 -> 156, on
}

TEST(MaskFilter, SmallDisagreementsRevertLargeOnesStay) {
  // 960x540 at a quarter: work 240x135, anomaly limit 37, speck limit 25 working pixels.
  struct Case {
    const char* name;
    int side_w, side_h;  // patch size in working pixels
    bool reverted;
  };
  const Case cases[] = {{"30 pixels revert", 6, 5, true}, {"40 pixels stay", 8, 5, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MaskFilter f;
    const cv::Mat base = person();
    for (int i = 0; i < 3; ++i) f.process(base);
    cv::Mat hole = base.clone();
    // A patch switched off well inside the silhouette, on the working grid; both sizes are
    // above the speck limit, so only the anomaly correction can close them.
    const cv::Rect patch(4 * 110, 4 * 60, 4 * k.side_w, 4 * k.side_h);
    hole(patch).setTo(0.05f);
    const cv::Mat out = f.process(hole);
    const std::uint8_t centre = out.at<std::uint8_t>(patch.y + patch.height / 2, patch.x + patch.width / 2);
    if (k.reverted) {
      EXPECT_GE(centre, 128);
    } else {
      EXPECT_LE(centre, 127);
    }
  }
}

TEST(MaskFilter, RemoveSmallKeepsOnlyLargerBlobs) {
  cv::Mat m = cv::Mat::zeros(40, 40, CV_8U);
  m(cv::Rect(1, 1, 5, 5)).setTo(1);    // 25 px
  m(cv::Rect(20, 20, 13, 2)).setTo(1); // 26 px
  const cv::Mat out = MaskFilter::remove_small(m, 25);
  EXPECT_EQ(out.at<std::uint8_t>(3, 3), 0);
  EXPECT_EQ(out.at<std::uint8_t>(20, 25), 1);
  EXPECT_EQ(cv::countNonZero(out), 26);
}

TEST(MaskFilter, PinholeInsideIsFilled) {
  MaskFilter f;
  cv::Mat conf = person();
  cv::rectangle(conf, cv::Rect(480, 272, 20, 20), cv::Scalar(0.05f), cv::FILLED);  // 5x5 working px
  const cv::Mat out = f.process(conf);
  EXPECT_GE(out.at<std::uint8_t>(282, 490), 128);
  EXPECT_EQ(out.at<std::uint8_t>(282, 490), 128);  // the low confidence raised to the line
}

TEST(MaskFilter, ASizeChangeStartsTheHistoryAgain) {
  MaskFilter f;
  for (int i = 0; i < 3; ++i) f.process(person());
  // 480x272 works on 120x68 pixels; a 6x5 working-pixel patch inside the silhouette is one the
  // anomaly correction reverts once three frames of this size are remembered.
  const cv::Mat small = person(480, 272);
  cv::Mat hole = small.clone();
  const cv::Rect patch(4 * 55, 4 * 30, 4 * 6, 4 * 5);
  hole(patch).setTo(0.05f);
  const cv::Point centre(patch.x + patch.width / 2, patch.y + patch.height / 2);
  // The frames of the old size are no history for the new one: the patch stays open.
  const cv::Mat first = f.process(hole);
  EXPECT_EQ(first.size(), small.size());
  EXPECT_LE(first.at<std::uint8_t>(centre), 127);
  // Three frames of the new size are: the same patch is reverted.
  for (int i = 0; i < 3; ++i) f.process(small);
  EXPECT_GE(f.process(hole).at<std::uint8_t>(centre), 128);
}

TEST(MaskFilter, RefusesAMultiChannelImage) {
  MaskFilter f;
  EXPECT_ANY_THROW(f.process(cv::Mat(10, 10, CV_32FC3, cv::Scalar::all(0.5))));
}

}  // namespace
}  // namespace velmora::silhouette
