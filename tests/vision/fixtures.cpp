/*
 * Finds the models, photographs and runtime library the vision tests use, and turns a photograph
 * into model input. Whatever is not installed raises std::runtime_error naming its path, so a test
 * stops there and not later on an empty input. The usual path is load_rgb, an optional crop, then
 * to_input, which keeps the channel order it is given.
 */
#include "fixtures.h"

#include <fstream>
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
  // cv::imread reports a missing or undecodable file by an empty Mat, not by throwing.
  if (bgr.empty()) throw std::runtime_error(p + " is missing: run tools/install.sh");
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

std::filesystem::path copy_damaged_runtime(const std::filesystem::path& folder, std::optional<LibraryDamage> damage) {
  namespace fs = std::filesystem;
  const fs::path lib = fs::path(VELMORA_SOURCE_DIR) / "third_party/onnxruntime/lib";
  if (!fs::exists(lib / "libonnxruntime.so.1") || !fs::exists(lib / "libonnxruntime.so.1.sha256")) {
    throw std::runtime_error(lib.string() + " holds no ONNX Runtime with its digest file: run tools/install.sh");
  }
  fs::create_directories(folder);
  fs::copy(lib, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const fs::path copy = folder / "libonnxruntime.so.1";
  if (damage == LibraryDamage::Cut) fs::resize_file(copy, 10'000'000);
  // Unlike the cut, this keeps the file's size, and the digest file beside it still describes the
  // undamaged library.
  if (damage == LibraryDamage::BitFlipped) {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    const auto middle = static_cast<std::streamoff>(fs::file_size(copy) / 2);
    char byte = 0;
    f.seekg(middle);
    f.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x10);
    // The read moved the shared file position on by one, so seek back to overwrite the same byte.
    f.seekp(middle);
    f.write(&byte, 1);
  }
  return copy;
}

std::vector<float> to_input(const cv::Mat& rgb, int w, int h, float lo, float hi) {
  cv::Mat small, f;
  cv::resize(rgb, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  // For [-1, 1] the factor is 2/255 and the offset -1: byte 0 gives -1, byte 255 gives 1.
  small.convertTo(f, CV_32FC3, (hi - lo) / 255.0, lo);
  return std::vector<float>(f.ptr<float>(), f.ptr<float>() + static_cast<std::size_t>(w) * h * 3);
}

}  // namespace velmora::vision::testing
