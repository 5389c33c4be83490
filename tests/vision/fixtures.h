#pragma once
// Shared inputs of the vision tests: the installed models and the photographs they run on.
#include <filesystem>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vision/engine_choice.h"

namespace velmora::vision::testing {

// models/<name> of the checkout (installed by tools/install.sh).
std::string model_path(const std::string& name);
// A photograph as RGB: "messi5.jpg" (opencv-doc) or "astronaut.png" (fetched by the install).
cv::Mat load_rgb(const std::string& name);
// Sets where the model runner finds ONNX Runtime for one test (none: every model on XNNPACK),
// and puts the setting back after it.
class RuntimeLibrary {
 public:
  explicit RuntimeLibrary(std::optional<std::filesystem::path> library) : saved_(model_runtime_library()) {
    set_model_runtime_library(std::move(library));
  }
  ~RuntimeLibrary() { set_model_runtime_library(saved_); }
  RuntimeLibrary(const RuntimeLibrary&) = delete;
  RuntimeLibrary& operator=(const RuntimeLibrary&) = delete;

 private:
  std::optional<std::filesystem::path> saved_;
};

// How a copy of ONNX Runtime's library is damaged: cut to its first 10 MB (a copy that ran out of
// disk), or one bit flipped in its middle (a bad sector, a bad download).
enum class LibraryDamage { Cut, BitFlipped };
// The checkout's ONNX Runtime folder (third_party/onnxruntime/lib, as the install step fetched
// it, its digest file beside the library) copied whole into `folder`, its library then damaged;
// the library's path in the copy. Throws when the checkout has no runtime or no digest file.
std::filesystem::path copy_damaged_runtime(const std::filesystem::path& folder, std::optional<LibraryDamage> damage);

// The image resized to w x h and scaled to [lo, hi], as NHWC floats.
std::vector<float> to_input(const cv::Mat& rgb, int w, int h, float lo, float hi);

}  // namespace velmora::vision::testing
