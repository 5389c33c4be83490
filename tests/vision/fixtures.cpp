#include "fixtures.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace velmora::vision::testing {

std::string model_path(const std::string& name) {
  const std::string p = std::string(VELMORA_SOURCE_DIR) + "/models/" + name;
  if (!std::filesystem::exists(p)) throw std::runtime_error(p + " is missing: run tools/install.sh");
  return p;
}

cv::Mat load_rgb(const std::string& name) {
  const std::string p = name == "astronaut.png"
                            ? std::string(VELMORA_SOURCE_DIR) + "/models/.cache/fixtures/astronaut.png"
                            : "/usr/share/doc/opencv-doc/examples/data/" + name;
  cv::Mat bgr = cv::imread(p, cv::IMREAD_COLOR);
  if (bgr.empty()) throw std::runtime_error(p + " is missing: run tools/install.sh");
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

std::vector<float> to_input(const cv::Mat& rgb, int w, int h, float lo, float hi) {
  cv::Mat small, f;
  cv::resize(rgb, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  small.convertTo(f, CV_32FC3, (hi - lo) / 255.0, lo);
  return std::vector<float>(f.ptr<float>(), f.ptr<float>() + static_cast<std::size_t>(w) * h * 3);
}

}  // namespace velmora::vision::testing
