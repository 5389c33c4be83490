#pragma once
// Box arithmetic of the whole-body pose tool. The tool grows every box it is given by
// MODEL_PADDING about its centre and widens the short side to its input aspect; boxes are
// brought to that aspect here, kept inside the frame by shifting and shrunk by the padding on
// the way out, so the region the tool finally crops is exactly the box chosen here. Also the
// next cycle's tracked box from the landmarks just measured. Pure functions, any thread.
#include <array>
#include <optional>
#include <vector>

namespace velmora::wholebody {

// (x1, y1, x2, y2) in unmirrored frame pixels, continuous positions: (0, 0, w, h) is the whole
// frame.
using Box = std::array<double, 4>;

inline constexpr double MODEL_PADDING = 1.25;

// Same centre, both sides divided by `factor` (growing the result by `factor` gives the box back).
Box deflate(const Box& box, double factor = MODEL_PADDING);
// Same centre, the short side grown until width / height == aspect.
Box fit_aspect(const Box& box, double aspect);
// Shifted inside 0..frame_w, 0..frame_h without resizing; cut to the frame only on an axis
// where it is larger than the frame.
Box clamp_to_frame(const Box& box, int frame_w, int frame_h);

// The tracked box: the extent of the points scoring at least `min_score` (points and scores
// paired by position, up to the shorter list), grown by `margin` about its centre, brought to
// `aspect` and moved inside the frame; none when fewer than `min_points` points are confident.
struct Point2d {
  double x;
  double y;
};
std::optional<Box> body_box_from_keypoints(const std::vector<Point2d>& px, const std::vector<double>& scores,
                                           double min_score, double margin, int min_points, double aspect,
                                           int frame_w, int frame_h);

}  // namespace velmora::wholebody
