#include "vision/onnx_graph.h"

#include <array>
#include <cmath>
#include <map>
#include <utility>

#include "core/errors.h"

namespace velmora::vision {
namespace {

using Shape = std::vector<int>;
using Dims = std::vector<std::int64_t>;
using Perm = std::array<int, 4>;

constexpr std::size_t MAX_RANK = 4;
constexpr Perm NHWC_TO_NCHW{0, 3, 1, 2};
constexpr Perm NCHW_TO_NHWC{0, 2, 3, 1};
// Where each NHWC axis of a 4-D tensor lies in its NCHW layout.
constexpr int NCHW_AXIS_OF[4] = {0, 2, 3, 1};

// The tensor's dimensions as the graph lays it out: 4-D channels first, the rest as they are.
Dims onnx_dims(const Shape& s) {
  if (s.size() == 4) return {s[0], s[3], s[1], s[2]};
  return Dims(s.begin(), s.end());
}

std::size_t count(const Shape& s) {
  std::size_t n = 1;
  for (int d : s) n *= static_cast<std::size_t>(d);
  return n;
}

// A 4-D NHWC tensor holds its values in the same order as its NCHW layout when it has one
// channel or one pixel: then the two layouts differ by a reshape only.
bool layouts_agree(const Shape& s) {
  return s.size() != 4 || s[3] == 1 || static_cast<std::size_t>(s[1]) * static_cast<std::size_t>(s[2]) == 1;
}

// data (of `shape`, 4-D) with its axes reordered: axis k of the result is axis perm[k] of data.
std::vector<float> permute(const std::vector<float>& data, const Shape& shape, const Perm& perm) {
  std::array<std::size_t, 4> in_stride{};
  in_stride[3] = 1;
  for (int d = 2; d >= 0; --d) in_stride[d] = in_stride[d + 1] * static_cast<std::size_t>(shape[d + 1]);
  std::array<std::size_t, 4> out_dim{}, step{};
  for (int k = 0; k < 4; ++k) {
    out_dim[k] = static_cast<std::size_t>(shape[perm[k]]);
    step[k] = in_stride[perm[k]];
  }
  std::vector<float> out(data.size());
  std::size_t o = 0;
  for (std::size_t a = 0; a < out_dim[0]; ++a)
    for (std::size_t b = 0; b < out_dim[1]; ++b)
      for (std::size_t c = 0; c < out_dim[2]; ++c)
        for (std::size_t d = 0; d < out_dim[3]; ++d)
          out[o++] = data[a * step[0] + b * step[1] + c * step[2] + d * step[3]];
  return out;
}

// TFLite's SAME padding of one axis: the total the window needs, the smaller half before.
std::pair<std::int64_t, std::int64_t> same_padding(bool same, int in, int out, int stride, int window) {
  if (!same) return {0, 0};
  const int total = std::max((out - 1) * stride + window - in, 0);
  return {total / 2, total - total / 2};
}

OnnxAttribute ints(std::string name, Dims values) {
  OnnxAttribute a;
  a.name = std::move(name);
  a.kind = OnnxAttribute::Kind::Ints;
  a.ints = std::move(values);
  return a;
}
OnnxAttribute one_int(std::string name, std::int64_t value) {
  OnnxAttribute a = ints(std::move(name), {value});
  a.kind = OnnxAttribute::Kind::Int;
  return a;
}
OnnxAttribute text(std::string name, std::string value) {
  OnnxAttribute a;
  a.name = std::move(name);
  a.kind = OnnxAttribute::Kind::String;
  a.text = std::move(value);
  return a;
}

class Converter {
 public:
  explicit Converter(const TfliteModel& model)
      : model_(model), t_(model.tensors()), held_(model.constants()), data_(*held_) {}

  OnnxGraph run(const std::vector<int>& ops, const std::vector<int>& outputs) {
    for (std::size_t k = 0; k < model_.inputs().size(); ++k) {
      const int id = model_.inputs()[k];
      check_rank(id, "graph input");
      const Shape& s = t_[id].shape;
      if (s.size() == 4) {
        const std::string in = "input" + std::to_string(k);
        g_.inputs.push_back({in, Dims(s.begin(), s.end()), id});
        transpose(in, NHWC_TO_NCHW, name(id));
      } else {
        g_.inputs.push_back({name(id), Dims(s.begin(), s.end()), id});
      }
    }
    for (int i : ops) convert(model_.ops().at(static_cast<std::size_t>(i)));
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      const int id = outputs[k];
      check_rank(id, "graph output");
      const Shape& s = t_[id].shape;
      if (s.size() == 4) {
        const std::string out = "output" + std::to_string(k);
        transpose(name(id), NCHW_TO_NHWC, out);
        g_.outputs.push_back({out, Dims(s.begin(), s.end()), id});
      } else {
        g_.outputs.push_back({name(id), Dims(s.begin(), s.end()), id});
      }
    }
    return std::move(g_);
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw ValueError("Model " + model_.name() + " cannot be written for ONNX Runtime: " + what);
  }
  [[noreturn]] void fail(const ModelOp& op, const std::string& what) const {
    fail("operator " + std::to_string(op.index) + " (" + op_kind_name(op.kind) + ") " + what);
  }

  void check_rank(int id, const std::string& role) const {
    if (t_[id].shape.size() > MAX_RANK) {
      fail(role + " '" + t_[id].name + "' has " + std::to_string(t_[id].shape.size()) +
           " dimensions (the conversion lays out at most four)");
    }
  }

  static std::string name(int id) { return "t" + std::to_string(id); }
  std::string fresh() { return "x" + std::to_string(next_++); }

  void node(std::string op_type, std::vector<std::string> inputs, std::vector<std::string> outputs,
            std::vector<OnnxAttribute> attributes = {}) {
    g_.nodes.push_back({std::move(op_type), std::move(inputs), std::move(outputs), std::move(attributes)});
  }
  std::string floats(Dims shape, std::vector<float> data) {
    OnnxInitializer init;
    init.name = "c" + std::to_string(g_.initializers.size());
    init.shape = std::move(shape);
    init.floats = std::move(data);
    g_.initializers.push_back(std::move(init));
    return g_.initializers.back().name;
  }
  std::string int64s(Dims data) {
    OnnxInitializer init;
    init.name = "c" + std::to_string(g_.initializers.size());
    init.shape = {static_cast<std::int64_t>(data.size())};
    init.int64s = std::move(data);
    init.is_int64 = true;
    g_.initializers.push_back(std::move(init));
    return g_.initializers.back().name;
  }
  void transpose(const std::string& in, const Perm& perm, const std::string& out) {
    node("Transpose", {in}, {out}, {ints("perm", Dims(perm.begin(), perm.end()))});
  }
  void reshape(const std::string& in, const Dims& shape, const std::string& out) {
    node("Reshape", {in, int64s(shape)}, {out});
  }
  // `in` (4-D, channels first) times one factor per channel, as a BatchNormalization of mean 0,
  // variance 1 and epsilon 0 (exactly x * factor).
  void scale(const std::string& in, const std::vector<float>& factors, const std::string& out) {
    const Dims c{static_cast<std::int64_t>(factors.size())};
    const std::string zeros = floats(c, std::vector<float>(factors.size(), 0.0f));
    OnnxAttribute epsilon;
    epsilon.name = "epsilon";
    epsilon.kind = OnnxAttribute::Kind::Float;
    node("BatchNormalization", {in, floats(c, factors), zeros, zeros, floats(c, std::vector<float>(factors.size(), 1.0f))},
         {out}, {epsilon});
  }

  // Tensor `id` as the graph lays it out. A constant becomes an initializer (4-D data permuted
  // to channels first) the first time it is asked for.
  std::string value(int id) {
    const ModelTensor& t = t_[id];
    if (!t.is_constant) return name(id);
    auto [it, added] = constants_.try_emplace(id);
    if (added) {
      it->second = floats(onnx_dims(t.shape), t.shape.size() == 4 ? permute(data_[id], t.shape, NHWC_TO_NCHW) : data_[id]);
    }
    return it->second;
  }

  // Tensor `id` with its values in the model's own (NHWC) order, whatever shape it is given:
  // what an operator that reshapes it must read.
  std::string in_model_order(int id) {
    if (layouts_agree(t_[id].shape)) return value(id);
    auto [it, added] = model_order_.try_emplace(id);
    if (added) {
      it->second = fresh();
      transpose(value(id), NCHW_TO_NHWC, it->second);
    }
    return it->second;
  }

  // Values in the model's order (`src`, any shape) as a tensor of the model's shape `shape`,
  // laid out as the graph lays that shape out, named `out`.
  void from_model_order(const std::string& src, const Shape& shape, const std::string& out) {
    if (layouts_agree(shape)) {
      reshape(src, onnx_dims(shape), out);
      return;
    }
    const std::string nhwc = fresh();
    reshape(src, Dims(shape.begin(), shape.end()), nhwc);
    transpose(nhwc, NHWC_TO_NCHW, out);
  }

  static bool has_activation(const ModelOp& op) {
    return std::isfinite(op.activation.min) || std::isfinite(op.activation.max);
  }
  // The name an operator writes its result to before its fused activation.
  std::string before_activation(const ModelOp& op) { return has_activation(op) ? fresh() : name(op.outputs[0]); }
  // The fused activation from `pre` to `out` (nothing when the operator has none).
  void activate(const ModelOp& op, const std::string& pre, const std::string& out) {
    if (!has_activation(op)) return;
    const ActivationRange& a = op.activation;
    if (a.min == 0 && std::isinf(a.max)) {
      node("Relu", {pre}, {out});
      return;
    }
    const std::string lo = std::isfinite(a.min) ? floats({}, {a.min}) : "";
    const std::string hi = std::isfinite(a.max) ? floats({}, {a.max}) : "";
    const Shape& os = t_[op.outputs[0]].shape;
    if ((op.kind == OpKind::Add || op.kind == OpKind::Mul) && os.size() == 4 && os[3] % 8 == 0) {
      // The runtime keeps a sum in its blocked channel layout but leaves that layout for a Clip
      // on its own, and back after it (two copies of the tensor for one clamp): a 1x1 depthwise
      // convolution of weight 1 (exactly x) takes the Clip into the blocked layout instead. The
      // pose models' residual blocks end so: the lite one had 12 such pairs of copies and then ran
      // in 0.86-0.90 of its time (bench/vision_bench, interleaved).
      const std::int64_t c = os[3];
      const std::string copy = fresh();
      node("Conv", {pre, floats({c, 1, 1, 1}, std::vector<float>(static_cast<std::size_t>(c), 1.0f))}, {copy},
           {ints("kernel_shape", {1, 1}), one_int("group", c)});
      node("Clip", {copy, lo, hi}, {out});
      return;
    }
    node("Clip", {pre, lo, hi}, {out});
  }
  void finish(const ModelOp& op, const std::string& pre) { activate(op, pre, name(op.outputs[0])); }

  // An operand of an elementwise operator whose output has `rank` dimensions: broadcast as
  // TFLite does (trailing axes aligned), so an operand of fewer dimensions than a 4-D output
  // is first given leading ones, then laid out channels first like the output.
  std::string broadcast_operand(int id, std::size_t rank) {
    const Shape& s = t_[id].shape;
    if (rank != 4 || s.size() == 4) return value(id);
    Shape padded(4 - s.size(), 1);
    padded.insert(padded.end(), s.begin(), s.end());
    if (t_[id].is_constant) return floats(onnx_dims(padded), permute(data_[id], padded, NHWC_TO_NCHW));
    const std::string out = fresh();
    from_model_order(value(id), padded, out);
    return out;
  }

  void convert(const ModelOp& op) {
    for (int id : op.inputs)
      if (id != -1) check_rank(id, "input");
    check_rank(op.outputs[0], "output");
    const int out = op.outputs[0];
    const Shape& is = t_[op.inputs[0]].shape;
    const Shape& os = t_[out].shape;
    const bool has_bias = op.inputs.size() > 2 && op.inputs[2] != -1;
    switch (op.kind) {
      case OpKind::Conv2d:
      case OpKind::DepthwiseConv2d: {
        const ModelTensor& filter = t_[op.inputs[1]];
        const Shape& fs = filter.shape;
        const bool depthwise = op.kind == OpKind::DepthwiseConv2d;
        // Conv: OHWI -> OIHW. Depthwise: 1HWC -> [C,1,H,W], one group per input channel
        // (output channel c reads input channel c / multiplier in both).
        const std::string w = depthwise ? floats({fs[3], 1, fs[1], fs[2]}, permute(data_[op.inputs[1]], fs, {3, 0, 1, 2}))
                                        : floats({fs[0], fs[3], fs[1], fs[2]}, permute(data_[op.inputs[1]], fs, NHWC_TO_NCHW));
        const auto [top, bottom] =
            same_padding(op.same_padding, is[1], os[1], op.stride_h, (fs[1] - 1) * op.dilation_h + 1);
        const auto [left, right] =
            same_padding(op.same_padding, is[2], os[2], op.stride_w, (fs[2] - 1) * op.dilation_w + 1);
        std::vector<std::string> inputs{value(op.inputs[0]), w};
        if (has_bias) inputs.push_back(value(op.inputs[2]));
        const std::string pre = before_activation(op);
        node("Conv", std::move(inputs), {pre},
             {ints("kernel_shape", {fs[1], fs[2]}), ints("strides", {op.stride_h, op.stride_w}),
              ints("dilations", {op.dilation_h, op.dilation_w}), ints("pads", {top, left, bottom, right}),
              one_int("group", depthwise ? is[3] : 1)});
        finish(op, pre);
        break;
      }
      case OpKind::FullyConnected: {
        // Rows of the input in the model's order times the [out, in] weights, transposed.
        const ModelTensor& weights = t_[op.inputs[1]];
        const std::int64_t n_out = weights.shape[0], n_in = weights.shape[1];
        const std::int64_t rows = static_cast<std::int64_t>(count(is)) / n_in;
        std::string x = in_model_order(op.inputs[0]);
        if (is != Shape{static_cast<int>(rows), static_cast<int>(n_in)}) {
          const std::string flat = fresh();
          reshape(x, {rows, n_in}, flat);
          x = flat;
        }
        std::vector<std::string> inputs{x, floats({n_out, n_in}, data_[op.inputs[1]])};
        if (has_bias) inputs.push_back(value(op.inputs[2]));
        const bool plain = os == Shape{static_cast<int>(rows), static_cast<int>(n_out)};
        const std::string product = plain ? before_activation(op) : fresh();
        node("Gemm", std::move(inputs), {product}, {one_int("transB", 1)});
        if (plain) {
          finish(op, product);
        } else {
          const std::string activated = has_activation(op) ? fresh() : product;
          activate(op, product, activated);
          from_model_order(activated, os, name(out));
        }
        break;
      }
      case OpKind::Add:
      case OpKind::Mul: {
        const std::string pre = before_activation(op);
        node(op.kind == OpKind::Add ? "Add" : "Mul",
             {broadcast_operand(op.inputs[0], os.size()), broadcast_operand(op.inputs[1], os.size())}, {pre});
        finish(op, pre);
        break;
      }
      case OpKind::Prelu: {
        // x for x >= 0, s * x below, as (1 - s) * relu(x) + s * x with the per-channel factors
        // as BatchNormalization: the runtime computes that in its blocked layout (as depthwise
        // 1x1 convolutions, the sum fused into one), where its own PRelu would leave the
        // layout twice per use.
        const std::vector<float>& s = data_[op.inputs[1]];
        std::vector<float> rest(s.size());
        for (std::size_t c = 0; c < s.size(); ++c) rest[c] = 1.0f - s[c];
        const std::string x = value(op.inputs[0]), positive = fresh(), kept = fresh(), scaled = fresh();
        node("Relu", {x}, {positive});
        scale(positive, rest, kept);
        scale(x, s, scaled);
        node("Add", {kept, scaled}, {name(out)});
        break;
      }
      case OpKind::MaxPool2d:
      case OpKind::AveragePool2d: {
        const auto [top, bottom] = same_padding(op.same_padding, is[1], os[1], op.stride_h, op.filter_h);
        const auto [left, right] = same_padding(op.same_padding, is[2], os[2], op.stride_w, op.filter_w);
        const std::string pre = before_activation(op);
        // AveragePool leaves the padding out of each window's count, as TFLite does.
        node(op.kind == OpKind::MaxPool2d ? "MaxPool" : "AveragePool", {value(op.inputs[0])}, {pre},
             {ints("kernel_shape", {op.filter_h, op.filter_w}), ints("strides", {op.stride_h, op.stride_w}),
              ints("pads", {top, left, bottom, right})});
        finish(op, pre);
        break;
      }
      case OpKind::Mean: {
        // [N,C,1,1] holds the means in the order of the model's [N,1,1,C].
        const Shape pooled{is[0], 1, 1, is[3]};
        if (os == pooled) {
          node("GlobalAveragePool", {value(op.inputs[0])}, {name(out)});
        } else {
          const std::string means = fresh();
          node("GlobalAveragePool", {value(op.inputs[0])}, {means});
          from_model_order(means, os, name(out));
        }
        break;
      }
      case OpKind::Pad: {
        const std::size_t rank = is.size();
        if (rank == 4 && op.pad_before[0] == 0 && op.pad_after[0] == 0 && op.pad_before[1] == 0 &&
            op.pad_after[1] == 0 && op.pad_before[2] == 0 && op.pad_after[2] == 0) {
          // Channels only (the zero channels of a residual that widens): a 1x1 convolution whose
          // weights copy each channel to its place, which stays in the runtime's blocked layout
          // and takes the residual's sum into it, where Pad would leave the layout.
          const int in_c = is[3], out_c = os[3], first = op.pad_before[3];
          std::vector<float> w(static_cast<std::size_t>(out_c) * static_cast<std::size_t>(in_c), 0.0f);
          for (int c = 0; c < in_c; ++c) w[static_cast<std::size_t>(c + first) * static_cast<std::size_t>(in_c) + c] = 1;
          node("Conv", {value(op.inputs[0]), floats({out_c, in_c, 1, 1}, std::move(w))}, {name(out)},
               {ints("kernel_shape", {1, 1})});
          break;
        }
        Dims pads(2 * rank);
        for (std::size_t d = 0; d < rank; ++d) {
          const std::size_t at = rank == 4 ? static_cast<std::size_t>(NCHW_AXIS_OF[d]) : d;
          pads[at] = op.pad_before.at(d);
          pads[rank + at] = op.pad_after.at(d);
        }
        node("Pad", {value(op.inputs[0]), int64s(pads)}, {name(out)});
        break;
      }
      case OpKind::Reshape:
        from_model_order(in_model_order(op.inputs[0]), os, name(out));
        break;
      case OpKind::ResizeBilinear: {
        // TFLite forbids both options at once and no ONNX coordinate mode is their blend.
        if (op.align_corners && op.half_pixel_centers) fail(op, "has both align_corners and half_pixel_centers");
        const char* mode = op.align_corners ? "align_corners" : op.half_pixel_centers ? "half_pixel" : "asymmetric";
        node("Resize", {value(op.inputs[0]), "", "", int64s(onnx_dims(os))}, {name(out)},
             {text("mode", "linear"), text("coordinate_transformation_mode", mode)});
        break;
      }
      case OpKind::Logistic:
        node("Sigmoid", {value(op.inputs[0])}, {name(out)});
        break;
      case OpKind::Relu:
        node("Relu", {value(op.inputs[0])}, {name(out)});
        break;
      case OpKind::DepthToSpace:
        // TFLite's channel order (row offset, column offset, channel) is ONNX's DCR mode.
        node("DepthToSpace", {value(op.inputs[0])}, {name(out)},
             {one_int("blocksize", op.block_size), text("mode", "DCR")});
        break;
      case OpKind::Concatenation: {
        std::vector<std::string> inputs;
        for (int id : op.inputs) inputs.push_back(value(id));
        const int axis = os.size() == 4 ? NCHW_AXIS_OF[op.axis] : op.axis;
        node("Concat", std::move(inputs), {name(out)}, {one_int("axis", axis)});
        break;
      }
      default:
        fail(op, "is not covered");
    }
  }

  const TfliteModel& model_;
  const std::vector<ModelTensor>& t_;
  const std::shared_ptr<const ModelConstants> held_;  // while the graph is written
  const ModelConstants& data_;
  OnnxGraph g_;
  std::map<int, std::string> constants_;    // constant tensor id -> its initializer
  std::map<int, std::string> model_order_;  // 4-D tensor id -> its values in the model's order
  int next_ = 0;
};

}  // namespace

OnnxGraph convert_to_onnx(const TfliteModel& model, const std::vector<int>& ops, const std::vector<int>& outputs) {
  return Converter(model).run(ops, outputs);
}

}  // namespace velmora::vision
