#pragma once
// The model runner's second engine: a set of a model's operators run as an ONNX Runtime session
// on the CPU provider. The graph is built in memory from the parsed model (onnx_graph.h) through
// the runtime's model editor, so the engine reads the same .tflite files as XNNPACK and needs
// no converted copy on disk. Sessions use the runtime's full graph optimisation (it rewrites the
// convolutions into its blocked channel layout, where its matrix kernels beat this XNNPACK
// build's), run `num_threads` intra-op threads that sleep between runs, and are shared by every
// runtime of the same model, outputs and thread count (a session may run on several threads at
// once); each runtime binds buffers of its own.
#include <memory>
#include <vector>

#include "vision/ort_library.h"
#include "vision/tflite_model.h"

namespace velmora::vision {

class OrtGraphRuntime {
 public:
  // ops: indices into model.ops(), in execution order; outputs: the tensors read back (each
  // once); the graph's inputs are the model's. Throws ValueError when the conversion does not
  // cover the model, OsError when the runtime refuses the graph or cannot start.
  OrtGraphRuntime(std::shared_ptr<OrtLibrary> runtime, std::shared_ptr<const TfliteModel> model,
                  const std::vector<int>& ops, const std::vector<int>& outputs, int num_threads);
  ~OrtGraphRuntime();
  OrtGraphRuntime(const OrtGraphRuntime&) = delete;
  OrtGraphRuntime& operator=(const OrtGraphRuntime&) = delete;

  // Buffers for the model's inputs then `outputs`, in that order, each the size of its tensor;
  // they must outlive the runtime or the next bind().
  void bind(const std::vector<float*>& buffers);
  // Throws OsError when the run fails.
  void invoke();

  struct Session;

 private:
  std::shared_ptr<Session> session_;
  struct Bound;
  std::unique_ptr<Bound> bound_;
};

}  // namespace velmora::vision
