#pragma once
// Runs one loaded model for one stream: like a TFLite Interpreter with a delegate, fixed
// shapes, on one of two engines: XNNPACK (xnn_adapter.h) or ONNX Runtime's CPU provider
// (ort_engine.h), chosen per model (engine_choice.h). The weights come from the shared
// TfliteModel (read-only, loaded once), which lets go of them once a runtime is built: an
// XNNPACK runtime holds them for its life, ONNX Runtime copies them into its session. Each
// Interpreter owns its own input/output buffers and XNNPACK runtime (an ONNX Runtime session is
// shared, as it may run on several threads at once), so one instance serves one thread at a
// time and instances run in parallel freely. XNNPACK
// runtimes of more than one thread share the process's one inference pool (inference_pool.h).
//
// Only the outputs asked for are computed: operators that feed none of them are left out. On
// XNNPACK, concatenations at the end of the graph (the detectors' box and score heads) run on
// the host.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vision/tflite_model.h"

namespace velmora::vision {

class XnnGraphRuntime;
class OrtGraphRuntime;

enum class Engine { Xnnpack, OnnxRuntime };

// "xnnpack" or "onnxruntime".
const char* engine_name(Engine engine);

// Threads used when a caller asks for 0: one, because the system runs its models side by side.
int default_thread_count();

struct InterpreterOptions {
  int num_threads = 1;               // 0: default_thread_count()
  std::vector<std::string> outputs;  // output tensor names to compute; empty: all outputs
};

class Interpreter {
 public:
  // engine: none for the engine chosen for this model (engine_choice.h), falling back to XNNPACK
  // where ONNX Runtime is missing or does not take the model (said once in the log); an engine
  // named here runs the model or the constructor fails.
  explicit Interpreter(std::shared_ptr<const TfliteModel> model, const InterpreterOptions& options = {},
                       std::optional<Engine> engine = std::nullopt);
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  const TfliteModel& model() const { return *model_; }
  // The engine the model runs on.
  Engine engine() const { return ort_ ? Engine::OnnxRuntime : Engine::Xnnpack; }

  // The input buffer (NHWC float32) of graph input `index`; fill it before invoke().
  float* input(int index = 0);
  const std::vector<int>& input_shape(int index = 0) const;

  void invoke();

  // Outputs in the order of options.outputs (or of the model's outputs when none were named).
  int output_count() const { return static_cast<int>(output_tensors_.size()); }
  const float* output(int index) const;
  std::size_t output_size(int index) const;
  const std::vector<int>& output_shape(int index) const;

 private:
  std::vector<float>& buffer_of(int tensor);
  // Builds the ONNX Runtime engine for `ops`; false (XNNPACK then) when the choice is not ONNX
  // Runtime or the runtime cannot take the model and no engine was named.
  bool open_onnxruntime(const std::vector<int>& ops, std::optional<Engine> engine, int threads);
  void open_xnnpack(const std::vector<int>& ops, int threads);

  std::shared_ptr<const TfliteModel> model_;
  std::vector<int> output_tensors_;
  std::vector<int> host_concats_;            // op indices run after XNNPACK, in order
  std::vector<std::vector<float>> buffers_;  // by tensor id; only the external ones are sized
  std::unique_ptr<XnnGraphRuntime> runtime_;
  std::unique_ptr<OrtGraphRuntime> ort_;
};

}  // namespace velmora::vision
