#pragma once
// Geometry of the landmarkers' regions of interest: rotated rectangles in image pixels, their
// normalised form kept between frames, the rotation, expansion and squaring rules, and the
// affine maps between a model's input and the image (crop in, landmarks out).
#include <opencv2/core.hpp>
#include <vector>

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

// Warps the RGB image into a model input (NHWC float32 at `out`) through dst_to_src, scaling
// 0..255 to lo..hi; pixels outside the image are black.
void warp_to_input(const cv::Mat& rgb, const cv::Matx23d& dst_to_src, int in_w, int in_h, float lo, float hi,
                   float* out);

}  // namespace velmora::vision
