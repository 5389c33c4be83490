#pragma once
// The one place that talks to XNNPACK: builds an XNNPACK subgraph for a set of a model's
// operators and runs it. Everything else in the runner is plain C++ over TfliteModel.
#include <memory>
#include <vector>

#include "vision/tflite_model.h"

namespace velmora::vision {

class XnnGraphRuntime {
 public:
  // ops: indices into model.ops(), in execution order; external: the tensors the caller reads
  // or writes (graph inputs first, then computed tensors read back), bound by bind().
  // num_threads 1 runs on the calling thread; more use the process's one inference pool
  // (at most as many threads as the machine has cores). Throws ValueError when XNNPACK refuses a node.
  XnnGraphRuntime(std::shared_ptr<const TfliteModel> model, const std::vector<int>& ops,
                  const std::vector<int>& external_inputs, const std::vector<int>& external_outputs, int num_threads);
  ~XnnGraphRuntime();
  XnnGraphRuntime(const XnnGraphRuntime&) = delete;
  XnnGraphRuntime& operator=(const XnnGraphRuntime&) = delete;

  // Buffers for external_inputs then external_outputs, in that order; they must outlive the
  // runtime or the next bind().
  void bind(const std::vector<float*>& buffers);
  void invoke();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::vision
