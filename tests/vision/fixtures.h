#pragma once
// Shared inputs of the vision tests: the installed models and the photographs they run on.
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace velmora::vision::testing {

// models/<name> of the checkout (installed by tools/install.sh).
std::string model_path(const std::string& name);
// A photograph as RGB: "messi5.jpg" (opencv-doc) or "astronaut.png" (fetched by the install).
cv::Mat load_rgb(const std::string& name);
// The image resized to w x h and scaled to [lo, hi], as NHWC floats.
std::vector<float> to_input(const cv::Mat& rgb, int w, int h, float lo, float hi);

}  // namespace velmora::vision::testing
