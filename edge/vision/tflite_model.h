#pragma once
// A TensorFlow Lite model read into a plain graph that the executors run: float32 tensors,
// the operators the landmark models use, and every constant folded to float32 at load
// (float16 weights behind DEQUANTIZE and sparse weights behind DENSIFY). A model file is
// outside input: it is checked with the flatbuffers Verifier and every index, shape and option
// is checked before use; anything wrong is a ValueError naming the file (and the operator).
//
// A loaded model is immutable and shared read-only by every runtime made from it. It depends on
// no engine (its library, velmora_vision_model, links none): the XNNPACK adapter
// (xnn_adapter.h) builds its graph from this and so can any other engine.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace velmora::vision {

enum class OpKind {
  Conv2d,
  DepthwiseConv2d,
  FullyConnected,
  Add,
  Mul,
  Prelu,
  MaxPool2d,
  AveragePool2d,
  Mean,  // over height and width of an NHWC tensor
  Pad,
  Reshape,
  ResizeBilinear,
  Logistic,
  Relu,
  DepthToSpace,
  Concatenation,
};

const char* op_kind_name(OpKind kind);

// Clamp bounds of a fused activation (NONE: -inf..inf).
struct ActivationRange {
  float min = -std::numeric_limits<float>::infinity();
  float max = std::numeric_limits<float>::infinity();
};

struct ModelTensor {
  std::string name;
  std::vector<int> shape;
  // Constant data (float32, folded), empty for computed tensors.
  std::vector<float> data;
  bool is_constant = false;
  std::size_t element_count() const;
};

struct ModelOp {
  OpKind kind = OpKind::Add;
  int index = 0;            // position in the file's operator list
  std::vector<int> inputs;  // tensor ids (-1: absent optional input)
  std::vector<int> outputs;
  bool same_padding = false;
  int stride_h = 1, stride_w = 1;
  int dilation_h = 1, dilation_w = 1;
  int filter_h = 1, filter_w = 1;  // pooling windows
  int block_size = 1;              // depth to space
  int axis = 0;                    // concatenation, normalised to 0..rank-1
  bool align_corners = false, half_pixel_centers = false;
  std::vector<int> pad_before, pad_after;  // per dimension
  ActivationRange activation;
};

class TfliteModel {
 public:
  // Reads a .tflite file. Throws FileNotFoundError or ValueError.
  static std::shared_ptr<const TfliteModel> load_file(const std::string& path);
  // Reads a model held in memory; name is used in error messages (e.g. "bundle.task:member").
  static std::shared_ptr<const TfliteModel> load_bytes(const std::vector<std::uint8_t>& bytes, const std::string& name);

  const std::string& name() const { return name_; }
  const std::vector<ModelTensor>& tensors() const { return tensors_; }
  const std::vector<ModelOp>& ops() const { return ops_; }
  const std::vector<int>& inputs() const { return inputs_; }
  const std::vector<int>& outputs() const { return outputs_; }
  // Index into outputs() of the output tensor with this name; throws KeyError.
  int output_index(const std::string& tensor_name) const;

 private:
  TfliteModel() = default;
  std::string name_;
  std::vector<ModelTensor> tensors_;
  std::vector<ModelOp> ops_;
  std::vector<int> inputs_;
  std::vector<int> outputs_;
};

}  // namespace velmora::vision
