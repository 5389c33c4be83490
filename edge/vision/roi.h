#pragma once
// Geometry of the landmarkers' regions of interest: rotated rectangles in image pixels, their
// normalised form kept between frames, the rotation, expansion and squaring rules, and the
// affine maps between a model's input and the image (crop in, landmarks out).
#include <opencv2/core.hpp>
#include <vector>

#include "vision/landmarker.h"

namespace velmora::vision {

// A rotated rectangle in continuous pixel coordinates of an image (the pixel (0, 0) covers
// 0..1). rotation: radians, positive turns the rectangle clockwise on screen (y points down).
struct Roi {
  double cx = 0, cy = 0, width = 0, height = 0, rotation = 0;
};

// The same normalised to an image's width and height: what tracking keeps between frames.
struct NormalizedRoi {
  double cx = 0, cy = 0, width = 0, height = 0, rotation = 0;
};

NormalizedRoi normalize_roi(const Roi& roi, int image_width, int image_height);
Roi denormalize_roi(const NormalizedRoi& roi, int image_width, int image_height);

// Angle folded into [-pi, pi).
double normalize_radians(double angle);

// The rotation that turns the direction from p0 to p1 (pixels) into target_angle (radians,
// counter-clockwise from the x axis as seen with y up): 90 degrees means "p1 straight above p0".
double rotation_to_target(cv::Point2d p0, cv::Point2d p1, double target_angle);

// Shifts (in units of the rectangle's own width/height, along its rotated axes), squares to
// the long side when asked, then scales.
Roi transform_roi(Roi roi, double scale_x, double scale_y, double shift_x, double shift_y, bool square_long);

// The map from a model input of in_w x in_h pixels onto the ROI: input pixel index -> image
// pixel index (for cv::warpAffine with WARP_INVERSE_MAP).
cv::Matx23d roi_input_to_image(const Roi& roi, int in_w, int in_h);

// A point normalised to the ROI (0..1 across its width and height) in image pixels.
cv::Point2d roi_to_image(const Roi& roi, double u, double v);

// Axis-aligned overlap of two normalised ROIs (their rotations are not considered).
double roi_iou(const NormalizedRoi& a, const NormalizedRoi& b);

// A whole image fitted into a detector input of in_w x in_h keeping its aspect ratio, centred,
// padded with black.
struct Letterbox {
  double scale = 1;             // image pixels per input pixel
  double pad_x = 0, pad_y = 0;  // input pixels of padding before the image
  int in_w = 0, in_h = 0;
  cv::Matx23d input_to_image() const;
  // A point normalised to the detector input, in image pixels.
  cv::Point2d to_image(double x, double y) const;
};
Letterbox make_letterbox(int image_width, int image_height, int in_w, int in_h);

// What a model input holds where its sample point falls outside the image. The one rule per
// kind of crop: the landmark models were trained on crops whose edge pixels run on outward;
// the detectors on letterboxed images padded with black.
enum class CropKind {
  Landmark,  // the nearest edge pixel, for every input pixel
  Detector,  // the edge pixel where the sample point is inside the image (so a letterbox
             // edge that is not a whole number of pixels blends no black into the image's
             // first column), black where it lies outside
};

// How warp_to_input steps through the output.
enum class WarpPath {
  Auto,    // the widest this processor runs, looked up once at run time
  Scalar,  // one output pixel a step (its three channels at once where SSE2 is)
  Avx2,    // eight output pixels a step; only where warp_avx2_available()
};
// Whether this processor runs the eight-pixel AVX2 step.
bool warp_avx2_available();

// Samples an 8-bit frame (CV_8UC3) bilinearly, in float (not rounded to 8 bits), into a model
// input: NHWC float32 RGB at `out`, input pixel (u, v) taken at image pixel index
// dst_to_src * (u, v, 1), 0..255 scaled to lo..hi; outside the image as `kind` says. `order`
// is the order of the frame's channels: a BGR camera frame (or a view into it) is sampled as
// it is, with no colour conversion of its own. Every path gives the same floats, bit for bit.
void warp_to_input(const cv::Mat& frame, const cv::Matx23d& dst_to_src, int in_w, int in_h, float lo, float hi,
                   CropKind kind, float* out, ChannelOrder order = ChannelOrder::Rgb,
                   WarpPath path = WarpPath::Auto);

}  // namespace velmora::vision
