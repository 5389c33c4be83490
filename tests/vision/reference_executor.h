#pragma once
// The test oracle: runs a TfliteModel with plain loops and double accumulation, straight from
// the operator definitions, so the XNNPACK path can be checked against something independent
// of XNNPACK. Slow by design; only for tests.
#include <map>
#include <vector>

#include "vision/tflite_model.h"

namespace velmora::vision::testing {

// inputs: one buffer per graph input. Returns every graph output, in the model's order.
std::vector<std::vector<float>> run_reference(const TfliteModel& model, const std::vector<std::vector<float>>& inputs);

}  // namespace velmora::vision::testing
