#include "vision/interpreter.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "core/errors.h"
#include "vision/engine_choice.h"
#include "vision/model_cpu.h"
#include "vision/ort_engine.h"
#include "vision/xnn_adapter.h"

namespace velmora::vision {

int default_thread_count() {
  // One thread per runtime: the system runs several models at once, each already on a thread of
  // its own (the body thread, the two hand workers, the face worker), and a worker pool per
  // runtime on top of that oversubscribes the machine badly (the whole per-frame path took
  // about 2.6 s a frame with 4 threads per model against 43 ms with 1). A caller that runs one
  // model alone asks for more threads explicitly.
  return 1;
}

const char* engine_name(Engine engine) {
  return engine == Engine::OnnxRuntime ? "onnxruntime" : "xnnpack";
}

Interpreter::Interpreter(std::shared_ptr<const TfliteModel> model, const InterpreterOptions& options,
                         std::optional<Engine> engine)
    : model_(std::move(model)) {
  const auto& tensors = model_->tensors();
  const auto& ops = model_->ops();
  if (options.outputs.empty()) {
    output_tensors_ = model_->outputs();
  } else {
    for (const auto& name : options.outputs) output_tensors_.push_back(model_->outputs()[model_->output_index(name)]);
  }
  const int threads = options.num_threads == 0 ? default_thread_count() : options.num_threads;
  if (threads < 1 || threads > 64)
    throw ValueError("Interpreter: num_threads must be 0..64, got " + std::to_string(threads));

  // Operators needed for the requested outputs, walking back from them.
  std::vector<bool> needed_tensor(tensors.size(), false);
  std::vector<int> needed;
  for (int t : output_tensors_) needed_tensor[t] = true;
  for (int i = static_cast<int>(ops.size()) - 1; i >= 0; --i) {
    if (!needed_tensor[ops[i].outputs[0]]) continue;
    needed.push_back(i);
    for (int t : ops[i].inputs)
      if (t != -1 && !tensors[t].is_constant) needed_tensor[t] = true;
  }
  std::reverse(needed.begin(), needed.end());
  buffers_.resize(tensors.size());
  if (!open_onnxruntime(needed, engine, threads)) open_xnnpack(needed, threads);
  // The runtime has what it needs of the weights (ONNX Runtime a copy of its own, XNNPACK a hold
  // on the model's); the model need not keep them besides.
  model_->release_constants();
  // glibc keeps freed blocks in its heaps for reuse, and once large blocks have been freed it
  // serves blocks of their size from the heaps too: the weights and converted graphs freed while
  // a model opens (tens of megabytes over the models) would stay resident. Runtimes are built
  // when models open and, a few times at most, when callers of a shared model first overlap
  // (shared_runtimes.h), never frame by frame, so handing the free pages back here is rare.
  malloc_trim(0);
}

bool Interpreter::open_onnxruntime(const std::vector<int>& ops, std::optional<Engine> engine, int threads) {
  const Engine wanted = engine ? *engine : chosen_engine(*model_);
  if (wanted != Engine::OnnxRuntime) return false;
  // Each output once, in the order first asked for.
  std::vector<int> outputs;
  for (int t : output_tensors_)
    if (std::find(outputs.begin(), outputs.end(), t) == outputs.end()) outputs.push_back(t);
  std::shared_ptr<OrtLibrary> library;
  try {
    library = model_runtime();
  } catch (const std::exception& e) {
    if (engine) throw;
    say_xnnpack_road(e.what(), "the models run");
    return false;
  }
  try {
    auto runtime = std::make_unique<OrtGraphRuntime>(std::move(library), model_, ops, outputs, threads);
    std::vector<float*> bound;
    for (int t : model_->inputs()) bound.push_back(buffer_of(t).data());
    for (int t : outputs) bound.push_back(buffer_of(t).data());
    runtime->bind(bound);
    ort_ = std::move(runtime);
    return true;
  } catch (const std::exception& e) {
    if (engine) throw;
    say_xnnpack_road(e.what(), "it runs");
    return false;
  }
}

void Interpreter::open_xnnpack(const std::vector<int>& needed, int threads) {
  const auto& tensors = model_->tensors();
  const auto& ops = model_->ops();
  // Concatenations whose results no XNNPACK operator reads run on the host; their inputs are
  // read back from XNNPACK.
  std::vector<bool> read_by_xnn(tensors.size(), false);
  for (int i : needed) {
    if (ops[i].kind == OpKind::Concatenation) continue;
    for (int t : ops[i].inputs)
      if (t != -1) read_by_xnn[t] = true;
  }
  std::vector<int> xnn_ops;
  std::vector<bool> host_tensor(tensors.size(), false);
  std::set<int> xnn_outputs;
  for (int i : needed) {
    if (ops[i].kind == OpKind::Concatenation && !read_by_xnn[ops[i].outputs[0]]) {
      host_concats_.push_back(i);
      host_tensor[ops[i].outputs[0]] = true;
    } else {
      xnn_ops.push_back(i);
    }
  }
  const std::vector<int>& inputs = model_->inputs();
  auto is_input = [&](int t) { return std::find(inputs.begin(), inputs.end(), t) != inputs.end(); };
  for (int i : host_concats_) {
    for (int t : ops[i].inputs)
      if (!host_tensor[t] && !is_input(t)) xnn_outputs.insert(t);
  }
  for (int t : output_tensors_)
    if (!host_tensor[t] && !is_input(t)) xnn_outputs.insert(t);

  std::vector<int> ext_in(inputs.begin(), inputs.end());
  std::vector<int> ext_out(xnn_outputs.begin(), xnn_outputs.end());
  std::vector<float*> bound;
  for (int t : ext_in) bound.push_back(buffer_of(t).data());
  for (int t : ext_out) bound.push_back(buffer_of(t).data());
  for (int i : host_concats_) buffer_of(ops[i].outputs[0]);
  if (!xnn_ops.empty()) {
    runtime_ = std::make_unique<XnnGraphRuntime>(model_, xnn_ops, ext_in, ext_out, threads);
    runtime_->bind(bound);
  }
}

Interpreter::~Interpreter() = default;

std::vector<float>& Interpreter::buffer_of(int tensor) {
  auto& b = buffers_[tensor];
  if (b.empty()) b.assign(model_->tensors()[tensor].element_count(), 0.0f);
  return b;
}

float* Interpreter::input(int index) {
  if (index < 0 || index >= static_cast<int>(model_->inputs().size()))
    throw ValueError("Interpreter: no input " + std::to_string(index));
  return buffers_[model_->inputs()[index]].data();
}

const std::vector<int>& Interpreter::input_shape(int index) const {
  if (index < 0 || index >= static_cast<int>(model_->inputs().size()))
    throw ValueError("Interpreter: no input " + std::to_string(index));
  return model_->tensors()[model_->inputs()[index]].shape;
}

void Interpreter::invoke() {
  const ModelCpuScope counted;
  if (ort_) {
    ort_->invoke();
    return;
  }
  if (runtime_) runtime_->invoke();
  const auto& tensors = model_->tensors();
  for (int i : host_concats_) {
    const ModelOp& op = model_->ops()[i];
    const auto& os = tensors[op.outputs[0]].shape;
    std::size_t outer = 1, inner = 1;
    for (int d = 0; d < op.axis; ++d) outer *= static_cast<std::size_t>(os[d]);
    for (std::size_t d = static_cast<std::size_t>(op.axis) + 1; d < os.size(); ++d)
      inner *= static_cast<std::size_t>(os[d]);
    float* out = buffers_[op.outputs[0]].data();
    const std::size_t out_row = static_cast<std::size_t>(os[op.axis]) * inner;
    std::size_t offset = 0;
    for (int t : op.inputs) {
      const std::size_t row = static_cast<std::size_t>(tensors[t].shape[op.axis]) * inner;
      const float* in = buffers_[t].data();
      for (std::size_t o = 0; o < outer; ++o)
        std::memcpy(out + o * out_row + offset, in + o * row, row * sizeof(float));
      offset += row;
    }
  }
}

const float* Interpreter::output(int index) const {
  if (index < 0 || index >= output_count()) throw ValueError("Interpreter: no output " + std::to_string(index));
  return buffers_[output_tensors_[index]].data();
}

std::size_t Interpreter::output_size(int index) const {
  if (index < 0 || index >= output_count()) throw ValueError("Interpreter: no output " + std::to_string(index));
  return buffers_[output_tensors_[index]].size();
}

const std::vector<int>& Interpreter::output_shape(int index) const {
  if (index < 0 || index >= output_count()) throw ValueError("Interpreter: no output " + std::to_string(index));
  return model_->tensors()[output_tensors_[index]].shape;
}

}  // namespace velmora::vision
