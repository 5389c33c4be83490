#pragma once
// Which engine runs which model, and where the model runner finds ONNX Runtime.
//
// ONNX Runtime's CPU kernels run most of these models faster than this machine's XNNPACK build
// (its matrix kernels, for the pointwise convolutions that dominate them), so a model runs on
// ONNX Runtime where that measured faster (bench/vision_bench compares the two per model) and
// on XNNPACK otherwise. XNNPACK stays the road of every model when the runtime is missing or
// cannot be loaded, and of a model the conversion does not cover; each such reason is said once
// in the log.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vision/interpreter.h"
#include "vision/ort_library.h"
#include "vision/tflite_model.h"

namespace velmora::vision {

// The engine that measured faster here for this model.
Engine chosen_engine(const TfliteModel& model);

// The ONNX Runtime library the model runner loads: the CPU build in the run's install folder
// (cpu_runtime_folder()), unless set_model_runtime_library() named another or none.
std::optional<std::filesystem::path> model_runtime_library();
// For runtimes built from now on (runtimes shared with landmarkers alive keep their engine);
// none: no ONNX Runtime, every model on XNNPACK, the road of a machine without the runtime.
void set_model_runtime_library(std::optional<std::filesystem::path> library);

// ONNX Runtime for the model runner, from model_runtime_library(). Throws OsError when there
// is none or it cannot be loaded.
std::shared_ptr<OrtLibrary> model_runtime();

// model_runtime() for a report that shows a failure's reason itself (the self-test's line):
// that reason is then not said again in the log when the models take the XNNPACK road.
std::shared_ptr<OrtLibrary> model_runtime_reported();

// Logs at warning level "<reason>; <who> on XNNPACK", once per process for each reason.
void say_xnnpack_road(const std::string& reason, const std::string& who);

}  // namespace velmora::vision
