/*
 * Translates a chosen set of a TfliteModel's operators into an XNNPACK subgraph, compiles that
 * into a runtime and runs it on buffers the caller supplies. The constructor does the whole
 * translation: external tensors come first so that their ids match the order of bind(), then each
 * operator defines its remaining tensors on first use. The subgraph is only scaffolding and goes
 * when the constructor ends, while the weights, the added constants and the thread pool stay with
 * the runtime in Impl. bind() has to succeed before the first invoke(). A status other than
 * success from XNNPACK surfaces as a ValueError.
 */
#include "vision/xnn_adapter.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/errors.h"
#include "vision/inference_pool.h"

namespace velmora::vision {
namespace {

// Shared by every runtime in the process. The status is written inside call_once and read after
// it, so no further lock is needed.
std::once_flag g_init_once;
xnn_status g_init_status = xnn_status_uninitialized;

// Threads that arrive during the first call wait for it, so the status tested below is final. A
// failure is remembered: later constructions throw again without another attempt.
void initialize_xnnpack() {
  std::call_once(g_init_once, [] { g_init_status = xnn_initialize(nullptr); });
  if (g_init_status != xnn_status_success) {
    throw ValueError("XNNPACK cannot run on this processor (xnn_initialize status " +
                     std::to_string(static_cast<int>(g_init_status)) + ")");
  }
}

// Widens the dimensions for XNNPACK. An empty shape stays empty (rank 0), and a negative dimension
// would wrap to a huge size, so shapes must have been checked before.
std::vector<std::size_t> dims_of(const std::vector<int>& shape) {
  return std::vector<std::size_t>(shape.begin(), shape.end());
}

}  // namespace

// Everything the runtime points into lives here, so that it is released together and in the right
// order.
struct XnnGraphRuntime::Impl {
  std::shared_ptr<const TfliteModel> model;
  // XNNPACK may read static tensors' data while the runtime lives: held with it.
  std::shared_ptr<const ModelConstants> constants;
  // Null for one thread, which XNNPACK takes as running on the calling thread.
  std::shared_ptr<pthreadpool> pool;  // released after the runtime
  // Stays null until the constructor's last step.
  xnn_runtime_t runtime = nullptr;
  // Entry i is the XNNPACK id that receives buffer i of bind().
  std::vector<std::uint32_t> external_ids;
  // Constants the adapter adds (zero biases): kept alive with the runtime.
  std::vector<std::vector<float>> owned;

  // This body runs before the members are destroyed, so the runtime goes while its pool and
  // constants still exist. The null test covers a constructor that threw before the runtime was
  // made.
  ~Impl() {
    if (runtime) xnn_delete_runtime(runtime);
  }
};

// Builds in a fixed order: library, constants, empty subgraph, external tensors, operators,
// runtime. A throw at any step unwinds cleanly because impl_ and the subgraph guard already own
// what was made.
XnnGraphRuntime::XnnGraphRuntime(std::shared_ptr<const TfliteModel> model, const std::vector<int>& ops,
                                 const std::vector<int>& external_inputs, const std::vector<int>& external_outputs,
                                 int num_threads)
    : impl_(std::make_unique<Impl>()) {
  initialize_xnnpack();
  impl_->model = model;
  // This may read the model's source again if its constants were released, so it can throw as a
  // load does.
  impl_->constants = model->constants();
  const auto& tensors = model->tensors();
  const ModelConstants& data = *impl_->constants;
  const std::string& name = model->name();

  // Reserves ids 0..n_external-1 for the caller's tensors; XNNPACK numbers the others after them.
  // One input and two outputs reserve 0, 1 and 2.
  const std::uint32_t n_external = static_cast<std::uint32_t>(external_inputs.size() + external_outputs.size());
  xnn_subgraph_t sg = nullptr;
  if (xnn_create_subgraph(n_external, 0, &sg) != xnn_status_success) {
    throw ValueError("XNNPACK cannot create a subgraph for " + name);
  }
  // Frees the subgraph on every way out, including the throws below. The finished runtime does not
  // need it.
  struct SubgraphDeleter {
    xnn_subgraph_t sg;
    ~SubgraphDeleter() { xnn_delete_subgraph(sg); }
  } deleter{sg};

  // From model tensor id to XNNPACK value id; the invalid id marks a tensor that is not defined
  // yet.
  std::vector<std::uint32_t> value(tensors.size(), XNN_INVALID_VALUE_ID);
  // A non-null data pointer makes the tensor static. XNNPACK keeps that pointer rather than a
  // copy, so the data must not move or be freed while the runtime lives.
  auto define = [&](int id, std::uint32_t external_id, std::uint32_t flags) {
    const auto& t = tensors[id];
    const auto dims = dims_of(t.shape);
    std::uint32_t out = XNN_INVALID_VALUE_ID;
    const xnn_status s = xnn_define_tensor_value(sg, xnn_datatype_fp32, dims.size(), dims.data(),
                                                 t.is_constant ? data[id].data() : nullptr, external_id, flags, &out);
    if (s != xnn_status_success) {
      throw ValueError("XNNPACK refuses tensor '" + t.name + "' of " + name + " (status " + std::to_string(s) + ")");
    }
    value[id] = out;
  };
  // Inputs are numbered before outputs because bind() pairs buffers with ids by position.
  std::uint32_t next_external = 0;
  for (int id : external_inputs) define(id, next_external++, XNN_VALUE_FLAG_EXTERNAL_INPUT);
  for (int id : external_outputs) define(id, next_external++, XNN_VALUE_FLAG_EXTERNAL_OUTPUT);
  for (std::uint32_t i = 0; i < n_external; ++i) impl_->external_ids.push_back(i);

  // Defines a tensor the first time an operator mentions it and returns the same id afterwards.
  // That shared id is what joins the operator producing a tensor to those reading it.
  auto value_of = [&](int id) {
    if (value[id] == XNN_INVALID_VALUE_ID) define(id, XNN_INVALID_VALUE_ID, 0);
    return value[id];
  };
  // A value with no counterpart in the model, for an operator that needs two XNNPACK nodes; it is
  // therefore not entered in the id map.
  auto internal = [&](const std::vector<std::size_t>& dims) {
    std::uint32_t out = XNN_INVALID_VALUE_ID;
    if (xnn_define_tensor_value(sg, xnn_datatype_fp32, dims.size(), dims.data(), nullptr, XNN_INVALID_VALUE_ID, 0,
                                &out) != xnn_status_success) {
      throw ValueError("XNNPACK refuses an intermediate tensor of " + name);
    }
    return out;
  };
  // The data is moved into owned before its address is taken. When owned grows, its inner vectors
  // are moved and keep their heap buffers, so pointers given to XNNPACK earlier remain valid.
  auto constant = [&](std::vector<float> data, const std::vector<std::size_t>& dims) {
    impl_->owned.push_back(std::move(data));
    std::uint32_t out = XNN_INVALID_VALUE_ID;
    if (xnn_define_tensor_value(sg, xnn_datatype_fp32, dims.size(), dims.data(), impl_->owned.back().data(),
                                XNN_INVALID_VALUE_ID, 0, &out) != xnn_status_success) {
      throw ValueError("XNNPACK refuses a constant of " + name);
    }
    return out;
  };

  for (int op_index : ops) {
    const ModelOp& op = model->ops()[op_index];
    const auto& os = tensors[op.outputs[0]].shape;
    const float lo = op.activation.min, hi = op.activation.max;
    // With this flag XNNPACK works out the padding from the input size, which is why the explicit
    // paddings in the calls below are all zero.
    const std::uint32_t same = op.same_padding ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
    // The bias is optional in the model: the third input may be missing or -1. Zeros, one for each
    // output channel, then take its place.
    auto bias_of = [&](std::size_t channels) {
      if (op.inputs.size() > 2 && op.inputs[2] != -1) return value_of(op.inputs[2]);
      return constant(std::vector<float>(channels, 0.0f), {channels});
    };
    xnn_status s = xnn_status_success;
    switch (op.kind) {
      // The filter is laid out as output channels, height, width, input channels. A filter of {16,
      // 3, 3, 8} is a 3x3 kernel from 8 to 16 channels, in one group.
      case OpKind::Conv2d: {
        const auto& fs = tensors[op.inputs[1]].shape;
        const std::uint32_t in = value_of(op.inputs[0]), filter = value_of(op.inputs[1]);
        const std::uint32_t bias = bias_of(static_cast<std::size_t>(fs[0]));
        s = xnn_define_convolution_2d(sg, 0, 0, 0, 0, fs[1], fs[2], op.stride_h, op.stride_w, op.dilation_h,
                                      op.dilation_w, 1, fs[3], fs[0], lo, hi, in, filter, bias, value_of(op.outputs[0]),
                                      same);
        break;
      }
      // Here the last filter dimension counts the output channels, and dividing it by the input
      // channels gives the depth multiplier: 64 over 32 is 2. The division has to be exact.
      case OpKind::DepthwiseConv2d: {
        const auto& fs = tensors[op.inputs[1]].shape;
        const int in_c = tensors[op.inputs[0]].shape[3];
        const std::uint32_t in = value_of(op.inputs[0]), filter = value_of(op.inputs[1]);
        const std::uint32_t bias = bias_of(static_cast<std::size_t>(fs[3]));
        s = xnn_define_depthwise_convolution_2d(sg, 0, 0, 0, 0, fs[1], fs[2], op.stride_h, op.stride_w, op.dilation_h,
                                                op.dilation_w, fs[3] / in_c, in_c, lo, hi, in, filter, bias,
                                                value_of(op.outputs[0]), same);
        break;
      }
      case OpKind::FullyConnected: {
        const auto& fs = tensors[op.inputs[1]].shape;
        const std::uint32_t in = value_of(op.inputs[0]), filter = value_of(op.inputs[1]);
        const std::uint32_t bias = bias_of(static_cast<std::size_t>(fs[0]));
        // A 2-D output from an input of another rank means the model flattens implicitly, as from
        // {1, 4, 4, 8} to {1, 10}. XNNPACK has to be told to do so.
        const bool flatten = os.size() == 2 && tensors[op.inputs[0]].shape.size() != 2;
        s = xnn_define_fully_connected(sg, lo, hi, in, filter, bias, value_of(op.outputs[0]),
                                       flatten ? XNN_FLAG_TENSORFLOW_RESHAPE_2D : 0);
        break;
      }
      case OpKind::Add:
      case OpKind::Mul: {
        const std::uint32_t a = value_of(op.inputs[0]), b = value_of(op.inputs[1]);
        s = op.kind == OpKind::Add ? xnn_define_add2(sg, lo, hi, a, b, value_of(op.outputs[0]), 0)
                                   : xnn_define_multiply2(sg, lo, hi, a, b, value_of(op.outputs[0]), 0);
        break;
      }
      // The slopes go in as a flat list, one per channel, so a model shape of {1, 1, 32} becomes
      // {32}. This copies them into owned instead of defining the model's own tensor.
      case OpKind::Prelu: {
        const auto& slopes = tensors[op.inputs[1]];
        const std::uint32_t slope = constant(data[op.inputs[1]], {slopes.element_count()});
        s = xnn_define_prelu(sg, value_of(op.inputs[0]), slope, value_of(op.outputs[0]), 0);
        break;
      }
      case OpKind::MaxPool2d:
        s = xnn_define_max_pooling_2d(sg, 0, 0, 0, 0, op.filter_h, op.filter_w, op.stride_h, op.stride_w, 1, 1, lo, hi,
                                      value_of(op.inputs[0]), value_of(op.outputs[0]), same);
        break;
      case OpKind::AveragePool2d:
        s = xnn_define_average_pooling_2d(sg, 0, 0, 0, 0, op.filter_h, op.filter_w, op.stride_h, op.stride_w, lo, hi,
                                          value_of(op.inputs[0]), value_of(op.outputs[0]), same);
        break;
      // Global average pooling yields {N, 1, 1, C}. If the model drops the two unit dimensions, as
      // in {1, 64} instead of {1, 1, 1, 64}, the result passes through an intermediate tensor and
      // a reshape.
      case OpKind::Mean: {
        const auto& is = tensors[op.inputs[0]].shape;
        const std::vector<std::size_t> pooled{static_cast<std::size_t>(is[0]), 1, 1, static_cast<std::size_t>(is[3])};
        if (dims_of(os) == pooled) {
          s = xnn_define_global_average_pooling_2d(sg, -INFINITY, INFINITY, value_of(op.inputs[0]),
                                                   value_of(op.outputs[0]), 0);
        } else {
          const std::uint32_t mid = internal(pooled);
          s = xnn_define_global_average_pooling_2d(sg, -INFINITY, INFINITY, value_of(op.inputs[0]), mid, 0);
          // The reshape is skipped after a refusal so that the pooling's status is the one
          // reported.
          if (s == xnn_status_success) {
            const auto out_dims = dims_of(os);
            s = xnn_define_static_reshape(sg, out_dims.size(), out_dims.data(), mid, value_of(op.outputs[0]), 0);
          }
        }
        break;
      }
      case OpKind::Pad: {
        std::size_t pre[XNN_MAX_TENSOR_DIMS] = {0}, post[XNN_MAX_TENSOR_DIMS] = {0};
        // The arrays above have a fixed size, so the rank is checked before the loop writes to
        // them.
        if (op.pad_before.size() > XNN_MAX_TENSOR_DIMS) throw ValueError("PAD of too high a rank in " + name);
        for (std::size_t d = 0; d < op.pad_before.size(); ++d) {
          pre[d] = static_cast<std::size_t>(op.pad_before[d]);
          post[d] = static_cast<std::size_t>(op.pad_after[d]);
        }
        s = xnn_define_static_constant_pad(sg, pre, post, 0.0f, value_of(op.inputs[0]), value_of(op.outputs[0]), 0);
        break;
      }
      // The target shape is that of the output tensor; a shape given as a second input is not
      // consulted.
      case OpKind::Reshape: {
        const auto out_dims = dims_of(os);
        s = xnn_define_static_reshape(sg, out_dims.size(), out_dims.data(), value_of(op.inputs[0]),
                                      value_of(op.outputs[0]), 0);
        break;
      }
      // Corner alignment wins if set. Half-pixel centres are XNNPACK's default and need no flag;
      // with neither option the legacy sampling has to be requested.
      case OpKind::ResizeBilinear: {
        std::uint32_t flags = 0;
        if (op.align_corners)
          flags = XNN_FLAG_ALIGN_CORNERS;
        else if (!op.half_pixel_centers)
          flags = XNN_FLAG_TENSORFLOW_LEGACY_MODE;
        s = xnn_define_static_resize_bilinear_2d(sg, os[1], os[2], value_of(op.inputs[0]), value_of(op.outputs[0]),
                                                 flags);
        break;
      }
      case OpKind::Logistic:
        s = xnn_define_sigmoid(sg, value_of(op.inputs[0]), value_of(op.outputs[0]), 0);
        break;
      // A clamp with no upper bound is exactly ReLU.
      case OpKind::Relu:
        s = xnn_define_clamp(sg, 0.0f, INFINITY, value_of(op.inputs[0]), value_of(op.outputs[0]), 0);
        break;
      // A block size of 2 turns {1, 8, 8, 12} into {1, 16, 16, 3}.
      case OpKind::DepthToSpace:
        s = xnn_define_depth_to_space(sg, value_of(op.inputs[0]), value_of(op.outputs[0]), op.block_size, 0);
        break;
      // A concatenation ends here wherever it stands, so the caller must keep trailing ones out of
      // ops.
      case OpKind::Concatenation:
        throw ValueError("Model " + name + ": operator " + std::to_string(op.index) +
                         " (CONCATENATION) feeds other operators; only concatenations at the end of the graph run");
    }
    // One check serves every case above; tensors that are refused have already thrown in the
    // lambdas.
    if (s != xnn_status_success) {
      throw ValueError("Model " + name + ": XNNPACK refuses operator " + std::to_string(op.index) + " (" +
                       op_kind_name(op.kind) + "), status " + std::to_string(s));
    }
  }

  // More than one thread: the process's one inference pool (inference_pool.h), whose workers
  // sleep between operators; several runtimes share it without waiting for each other.
  if (num_threads > 1) impl_->pool = shared_inference_pool(num_threads);
  // Sparse inference: XNNPACK runs the runs of 1x1 convolutions of these mobile models in its
  // channel-first sparse kernels where their weights allow (the detectors and the hand model
  // gain a quarter to a third; results stay within the same float tolerance).
  const std::uint32_t flags = XNN_FLAG_HINT_SPARSE_INFERENCE;
  const xnn_status s = xnn_create_runtime_v2(sg, impl_->pool.get(), flags, &impl_->runtime);
  if (s != xnn_status_success) {
    throw ValueError("XNNPACK cannot build a runtime for " + name + " (status " + std::to_string(s) + ")");
  }
}

// Defined here because Impl is incomplete in the header and unique_ptr needs its full type to
// delete it.
XnnGraphRuntime::~XnnGraphRuntime() = default;

// Only the addresses are recorded. New input can be written into the same buffers between runs
// without binding again.
void XnnGraphRuntime::bind(const std::vector<float*>& buffers) {
  if (buffers.size() != impl_->external_ids.size()) throw ValueError("XnnGraphRuntime::bind: wrong buffer count");
  std::vector<xnn_external_value> values(buffers.size());
  for (std::size_t i = 0; i < buffers.size(); ++i) values[i] = {impl_->external_ids[i], buffers[i]};
  if (xnn_setup_runtime(impl_->runtime, values.size(), values.data()) != xnn_status_success) {
    throw ValueError("XNNPACK cannot set up the runtime of " + impl_->model->name());
  }
}

// Blocks until the graph has run; the results are then in the bound output buffers.
void XnnGraphRuntime::invoke() {
  const xnn_status s = xnn_invoke_runtime(impl_->runtime);
  if (s != xnn_status_success) {
    throw ValueError("XNNPACK failed to run " + impl_->model->name() + " (status " + std::to_string(s) + ")");
  }
}

}  // namespace velmora::vision
