#pragma once
// A parsed TFLite model (tflite_model.h) written as an ONNX graph, in plain structures that the
// ONNX Runtime engine (ort_engine.h) hands to the runtime. The graph computes in NCHW: every
// 4-D tensor of the model is laid out channels first (OHWI filters become OIHW, depthwise
// 1HWC filters [C,1,H,W] with one group per input channel), SAME padding is written out,
// fused activations become Relu or Clip nodes, FULLY_CONNECTED a Gemm, MEAN over height and
// width a GlobalAveragePool; the graph's 4-D inputs and outputs keep the model's NHWC layout,
// transposed once at the edge. Tensors of other ranks keep their layout, and an operator that
// changes a 4-D tensor's rank (RESHAPE, FULLY_CONNECTED) reads it in NHWC order, as TFLite does.
//
// The conversion covers the operators the reader accepts, up to four dimensions; what it cannot
// write exactly (more dimensions, an option ONNX has no counterpart for) is a ValueError naming
// the model and the operator, and the model then stays on XNNPACK.
#include <cstdint>
#include <string>
#include <vector>

#include "vision/tflite_model.h"

namespace velmora::vision {

struct OnnxAttribute {
  enum class Kind { Int, Ints, Float, String };
  std::string name;
  Kind kind = Kind::Int;
  std::vector<std::int64_t> ints;  // Int: one value
  float real = 0;
  std::string text;
};

struct OnnxNode {
  std::string op_type;  // in the default ONNX domain
  std::vector<std::string> inputs, outputs;
  std::vector<OnnxAttribute> attributes;
};

// A constant: float32 data, or int64 data (shapes, paddings, sizes).
struct OnnxInitializer {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> floats;
  std::vector<std::int64_t> int64s;
  bool is_int64 = false;
};

// A float32 graph input or output with its shape.
struct OnnxValue {
  std::string name;
  std::vector<std::int64_t> shape;
  int tensor = -1;  // the model's tensor id
};

struct OnnxGraph {
  static constexpr int OPSET = 17;
  std::vector<OnnxValue> inputs, outputs;
  std::vector<OnnxInitializer> initializers;
  std::vector<OnnxNode> nodes;  // in execution order
};

// The graph of `ops` (indices into model.ops(), in execution order) with the model's inputs
// as its inputs and `outputs` (tensor ids, each once) as its outputs, both in the model's own
// layout and shapes. Throws ValueError for what the conversion does not cover.
OnnxGraph convert_to_onnx(const TfliteModel& model, const std::vector<int>& ops, const std::vector<int>& outputs);

}  // namespace velmora::vision
