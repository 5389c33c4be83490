#pragma once
// A TensorFlow Lite model read into a plain graph that the executors run: float32 tensors,
// the operators the landmark models use, and every constant folded to float32 at load
// (float16 weights behind DEQUANTIZE and sparse weights behind DENSIFY). A model file is
// outside input: it is checked with the flatbuffers Verifier and every index, shape and option
// is checked before use; anything wrong is a ValueError naming the file (and the operator).
//
// A loaded model's graph is immutable and shared read-only by every runtime made from it. Its
// constants (the weights, most of a model's size) are held apart: the model holds them until a
// runtime has been built from it (release_constants), then they live only while a runtime that
// reads them holds them, and a model read from a file or bundle reads them again from there when
// a later runtime asks. An engine that copies the weights into its own form (ONNX Runtime) so
// leaves one copy in memory, not two. The model depends on no engine (its library,
// velmora_vision_model, links none): the XNNPACK adapter (xnn_adapter.h) builds its graph from
// this and so can any other engine.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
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
  bool is_constant = false;  // its data is in the model's constants
  std::size_t element_count() const;
};

// The constant data of a model by tensor id (float32, folded); empty for computed tensors.
using ModelConstants = std::vector<std::vector<float>>;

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
  // `source` gives the same bytes again, for constants asked for after they were released;
  // without one the model keeps its constants for its life.
  using Source = std::function<std::vector<std::uint8_t>()>;
  static std::shared_ptr<const TfliteModel> load_bytes(const std::vector<std::uint8_t>& bytes, const std::string& name,
                                                       Source source = {});

  const std::string& name() const { return name_; }
  const std::vector<ModelTensor>& tensors() const { return tensors_; }
  const std::vector<ModelOp>& ops() const { return ops_; }
  const std::vector<int>& inputs() const { return inputs_; }
  const std::vector<int>& outputs() const { return outputs_; }
  // Index into outputs() of the output tensor with this name; throws KeyError.
  int output_index(const std::string& tensor_name) const;

  // The constants, by tensor id: those the model or a runtime still holds, else read again from
  // the source (under a lock: callers at the same moment share one read). Throws as the load
  // does when the source fails, and ValueError when it no longer holds this model's graph.
  std::shared_ptr<const ModelConstants> constants() const;
  // The model stops holding its constants; they stay while a caller of constants() holds them.
  // Does nothing for a model without a source.
  void release_constants() const;

 private:
  TfliteModel() = default;
  std::string name_;
  Source source_;
  mutable std::mutex constants_mu_;
  mutable std::shared_ptr<const ModelConstants> held_;  // guarded by constants_mu_
  mutable std::weak_ptr<const ModelConstants> seen_;    // guarded by constants_mu_
  std::vector<ModelTensor> tensors_;
  std::vector<ModelOp> ops_;
  std::vector<int> inputs_;
  std::vector<int> outputs_;
};

}  // namespace velmora::vision
