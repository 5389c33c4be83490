#pragma once
// The model runner's second engine: a set of a model's operators run as an ONNX Runtime session
// on the CPU provider. The graph is built in memory from the parsed model (onnx_graph.h) through
// the runtime's model editor, so the engine reads the same .tflite files as XNNPACK and needs
// no converted copy on disk. Sessions use the runtime's full graph optimisation (it rewrites the
// convolutions into its blocked channel layout, where its matrix kernels beat this XNNPACK
// build's), run `num_threads` intra-op threads (at most MAX_INTRA_OP_THREADS) that sleep
// between runs, take their working memory from one arena shared by all sessions, and are shared
// by every runtime of the same model, outputs and thread count (a session may run on several
// threads at once); each runtime binds buffers of its own.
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

  // ONNX Runtime's pool, its workers sleeping between runs, wakes them for every operator, and
  // on these small models the threads cost far more CPU than they save time (bench/vision_bench
  // Invoke rows, medians of five): from one thread to two a model took 0.7-1.0 of its time for
  // 1.25-1.7x the CPU (the face mesh, the smallest, 1.16 of its time for 2x), from two to four
  // 0.85-1.0 of that (the face models 1.6-1.7) for another 1.1-1.5x. A session runs at most this
  // many threads: the tracking's CPU at any thread setting stays within 1.5x of one thread's
  // (bench/pipeline_bench), and a second thread still shortens the frame's models.
  static constexpr int MAX_INTRA_OP_THREADS = 2;
  // The intra-op threads of a session asked for `requested` threads.
  static int intra_op_threads(int requested);

  struct Session;

 private:
  std::shared_ptr<Session> session_;
  struct Bound;
  std::unique_ptr<Bound> bound_;
};

}  // namespace velmora::vision
