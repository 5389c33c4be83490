#pragma once
// A ".task" model bundle: a zip file whose members are the .tflite models of one landmarker
// (e.g. "pose_detector.tflite" and "pose_landmarks_detector.tflite").
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vision/tflite_model.h"

namespace velmora::vision {

class ModelBundle {
 public:
  // Reads every member of the bundle. Throws FileNotFoundError for a missing file and
  // ValueError for a file that is not a readable zip.
  explicit ModelBundle(const std::string& path);

  const std::string& path() const { return path_; }
  bool has(const std::string& member) const { return members_.count(member) > 0; }
  // Loads one member as a model (named "path:member" in errors), which reads its constants
  // again from the bundle's file when it has released them. Throws ValueError when the member is
  // missing or is not a usable model.
  std::shared_ptr<const TfliteModel> model(const std::string& member) const;

 private:
  std::string path_;
  std::map<std::string, std::vector<std::uint8_t>> members_;
};

}  // namespace velmora::vision
