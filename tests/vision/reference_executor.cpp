/*
 * Evaluates a model graph one operator at a time on the CPU. A table with one float buffer per
 * tensor index starts with the model's constants, then receives the caller's inputs, and each
 * operator reads its operands from the table and puts its result back there for later ones. The
 * operators run in the model's list order, so each must come after those that produce its inputs.
 * Buffer sizes come from the declared tensor shapes, and image tensors are laid out batch, height,
 * width, channel.
 */
#include "reference_executor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velmora::vision::testing {
namespace {

using Shape = std::vector<int>;

// The clamp is done in double, so the accumulated value is rounded to float only once. NaN passes
// through, because both comparisons with it are false and each call then returns its first
// argument.
float clampf(double v, const ActivationRange& a) {
  return static_cast<float>(std::min<double>(std::max<double>(v, a.min), a.max));
}

// TFLite SAME padding: total = max((out - 1) * stride + effective window - in, 0), the smaller
// half before.
int pad_before(bool same, int in, int out, int stride, int window) {
  if (!same) return 0;
  // With in 224, out 112, stride 2 and window 3 the total is 111 * 2 + 3 - 224 = 1, so 0 goes
  // before and the odd cell falls after. The max keeps the padding at 0 when the stride is larger
  // than the window.
  const int total = std::max((out - 1) * stride + window - in, 0);
  return total / 2;
}

// An empty shape gives 1, the element count of a scalar.
std::size_t count(const Shape& s) {
  std::size_t n = 1;
  for (int d : s) n *= static_cast<std::size_t>(d);
  return n;
}

}  // namespace

std::vector<std::vector<float>> run_reference(const TfliteModel& model, const std::vector<std::vector<float>>& inputs) {
  const auto& T = model.tensors();
  // A copy, because the loop below overwrites slots of this table and the model's own weights must
  // stay as they are.
  std::vector<std::vector<float>> v = *model.constants();
  // Too few input buffers throw std::out_of_range through at(); their lengths are not checked
  // here.
  for (std::size_t i = 0; i < model.inputs().size(); ++i) v[model.inputs()[i]] = inputs.at(i);

  for (const ModelOp& op : model.ops()) {
    const Shape& os = T[op.outputs[0]].shape;
    std::vector<float> out(count(os));
    // This reference stays valid through the whole operator: the table is never resized, and the
    // result is built in a separate buffer.
    const auto& in = v[op.inputs[0]];
    const Shape& is = T[op.inputs[0]].shape;
    switch (op.kind) {
      case OpKind::Conv2d:
      case OpKind::DepthwiseConv2d: {
        const auto& f = v[op.inputs[1]];
        const Shape& fs = T[op.inputs[1]].shape;
        // The bias is optional: it can be left off the input list or be given as index -1.
        const bool has_bias = op.inputs.size() > 2 && op.inputs[2] != -1;
        const int H = is[1], W = is[2], C = is[3], OH = os[1], OW = os[2], OC = os[3], KH = fs[1], KW = fs[2];
        // Dilation widens the window that the padding is computed from: a kernel of 3 with
        // dilation 2 spans (3 - 1) * 2 + 1 = 5 cells.
        const int ph = pad_before(op.same_padding, H, OH, op.stride_h, (KH - 1) * op.dilation_h + 1);
        const int pw = pad_before(op.same_padding, W, OW, op.stride_w, (KW - 1) * op.dilation_w + 1);
        const bool dw = op.kind == OpKind::DepthwiseConv2d;
        // Output channels per input channel. With C = 8 and OC = 16 it is 2, so output channels 0
        // and 1 both read input channel 0 through oc / mult.
        const int mult = dw ? OC / C : 1;
        for (int b = 0; b < is[0]; ++b)
          for (int oy = 0; oy < OH; ++oy)
            for (int ox = 0; ox < OW; ++ox)
              for (int oc = 0; oc < OC; ++oc) {
                double acc = has_bias ? v[op.inputs[2]][oc] : 0.0;
                for (int ky = 0; ky < KH; ++ky) {
                  const int iy = oy * op.stride_h - ph + ky * op.dilation_h;
                  // Skipping cells outside the image has the same effect as padding with zeros.
                  if (iy < 0 || iy >= H) continue;
                  for (int kx = 0; kx < KW; ++kx) {
                    const int ix = ox * op.stride_w - pw + kx * op.dilation_w;
                    if (ix < 0 || ix >= W) continue;
                    const float* px = &in[((static_cast<std::size_t>(b) * H + iy) * W + ix) * C];
                    if (dw) {
                      // Depthwise filters keep the output channel as their last dimension, whereas
                      // the ordinary convolution below has it first.
                      acc += static_cast<double>(px[oc / mult]) * f[(static_cast<std::size_t>(ky) * KW + kx) * OC + oc];
                    } else {
                      const float* fw = &f[((static_cast<std::size_t>(oc) * KH + ky) * KW + kx) * C];
                      for (int c = 0; c < C; ++c) acc += static_cast<double>(px[c]) * fw[c];
                    }
                  }
                }
                out[((static_cast<std::size_t>(b) * OH + oy) * OW + ox) * OC + oc] = clampf(acc, op.activation);
              }
        break;
      }
      case OpKind::FullyConnected: {
        const auto& f = v[op.inputs[1]];
        const int O = T[op.inputs[1]].shape[0], I = T[op.inputs[1]].shape[1];
        const bool has_bias = op.inputs.size() > 2 && op.inputs[2] != -1;
        // All leading dimensions are folded into rows: an input of 2 x 3 x 8 with I = 8 is 6 rows.
        const std::size_t rows = in.size() / I;
        for (std::size_t r = 0; r < rows; ++r)
          for (int o = 0; o < O; ++o) {
            double acc = has_bias ? v[op.inputs[2]][o] : 0.0;
            for (int i = 0; i < I; ++i)
              acc += static_cast<double>(in[r * I + i]) * f[static_cast<std::size_t>(o) * I + i];
            out[r * O + o] = clampf(acc, op.activation);
          }
        break;
      }
      case OpKind::Add:
      case OpKind::Mul: {
        const auto& a = v[op.inputs[0]];
        const auto& b = v[op.inputs[1]];
        const Shape& as = T[op.inputs[0]].shape;
        const Shape& bs = T[op.inputs[1]].shape;
        const std::size_t rank = os.size();
        std::vector<std::size_t> idx(rank, 0);
        for (std::size_t k = 0; k < out.size(); ++k) {
          // Turns the flat position into one index per dimension, last dimension first: for shape
          // {2, 3}, k = 4 gives (1, 1).
          std::size_t rem = k;
          for (std::size_t d = rank; d-- > 0;) {
            idx[d] = rem % os[d];
            rem /= os[d];
          }
          auto at = [&](const std::vector<float>& x, const Shape& s) {
            std::size_t off = 0;
            for (std::size_t d = 0; d < s.size(); ++d) {
              // Broadcasting: shapes are aligned at their last dimension, and a dimension of size
              // 1 stays at index 0. An operand of shape {4} against an output {1, 2, 4} is
              // therefore indexed by idx[2] alone.
              const std::size_t id = s[d] == 1 ? 0 : idx[d + rank - s.size()];
              off = off * s[d] + id;
            }
            return static_cast<double>(x[off]);
          };
          const double r = op.kind == OpKind::Add ? at(a, as) + at(b, bs) : at(a, as) * at(b, bs);
          out[k] = clampf(r, op.activation);
        }
        break;
      }
      case OpKind::Prelu: {
        const auto& s = v[op.inputs[1]];
        const std::size_t C = s.size();
        // The slopes repeat along the last dimension, so there must be one per channel, or a
        // single one for all channels.
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = in[k] >= 0 ? in[k] : in[k] * s[k % C];
        break;
      }
      case OpKind::MaxPool2d:
      case OpKind::AveragePool2d: {
        const int H = is[1], W = is[2], C = is[3], OH = os[1], OW = os[2];
        const int ph = pad_before(op.same_padding, H, OH, op.stride_h, op.filter_h);
        const int pw = pad_before(op.same_padding, W, OW, op.stride_w, op.filter_w);
        for (int b = 0; b < is[0]; ++b)
          for (int oy = 0; oy < OH; ++oy)
            for (int ox = 0; ox < OW; ++ox)
              for (int c = 0; c < C; ++c) {
                // Starting from minus infinity lets a window of only negative values keep its true
                // maximum.
                double acc = op.kind == OpKind::MaxPool2d ? -INFINITY : 0.0;
                int n = 0;
                for (int ky = 0; ky < op.filter_h; ++ky)
                  for (int kx = 0; kx < op.filter_w; ++kx) {
                    const int iy = oy * op.stride_h - ph + ky, ix = ox * op.stride_w - pw + kx;
                    if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                    const double x = in[((static_cast<std::size_t>(b) * H + iy) * W + ix) * C + c];
                    acc = op.kind == OpKind::MaxPool2d ? std::max(acc, x) : acc + x;
                    ++n;
                  }
                // Only cells inside the image count: a 3 x 3 window with one row and one column
                // outside divides by 4, not 9. The max avoids dividing by zero.
                if (op.kind == OpKind::AveragePool2d) acc /= std::max(n, 1);
                out[((static_cast<std::size_t>(b) * OH + oy) * OW + ox) * C + c] = clampf(acc, op.activation);
              }
        break;
      }
      case OpKind::Mean: {
        const int N = is[0], HW = is[1] * is[2], C = is[3];
        for (int b = 0; b < N; ++b)
          for (int c = 0; c < C; ++c) {
            double acc = 0;
            for (int p = 0; p < HW; ++p) acc += in[(static_cast<std::size_t>(b) * HW + p) * C + c];
            // The average is over height and width, so the same flat index fits an output of N x C
            // or N x 1 x 1 x C.
            out[static_cast<std::size_t>(b) * C + c] = static_cast<float>(acc / HW);
          }
        break;
      }
      case OpKind::Pad: {
        std::fill(out.begin(), out.end(), 0.0f);
        const std::size_t rank = is.size();
        std::vector<std::size_t> idx(rank);
        for (std::size_t k = 0; k < in.size(); ++k) {
          std::size_t rem = k;
          for (std::size_t d = rank; d-- > 0;) {
            idx[d] = rem % is[d];
            rem /= is[d];
          }
          std::size_t off = 0;
          // Shifts each index by its leading padding and flattens it with the output's shape.
          // Input index (1, 2) with padding (1, 1) and output {4, 5} lands at 2 * 5 + 3 = 13;
          // trailing padding is what remains zero.
          for (std::size_t d = 0; d < rank; ++d) off = off * os[d] + idx[d] + op.pad_before[d];
          out[off] = in[k];
        }
        break;
      }
      case OpKind::Reshape:
        // The element order does not change; the data is copied, since other operators may still
        // read the input.
        out = in;
        break;
      case OpKind::ResizeBilinear: {
        const int H = is[1], W = is[2], C = is[3], OH = os[1], OW = os[2];
        // With aligned corners the first and last samples of both grids coincide: 4 rows to 7 step
        // by 3 / 6 = 0.5. The test for more than one output row avoids a division by zero.
        const double sy = op.align_corners && OH > 1 ? (H - 1.0) / (OH - 1.0) : static_cast<double>(H) / OH;
        const double sx = op.align_corners && OW > 1 ? (W - 1.0) / (OW - 1.0) : static_cast<double>(W) / OW;
        for (int b = 0; b < is[0]; ++b)
          for (int oy = 0; oy < OH; ++oy) {
            // For 2 rows to 4 with half-pixel centers, row 0 maps to -0.25 and is held at source
            // row 0 with weight 0. Row 3 maps to 1.25, where y0 and y1 are both 1, so the edge row
            // repeats.
            double y = op.half_pixel_centers ? (oy + 0.5) * sy - 0.5 : oy * sy;
            const int y0 = std::max(0, static_cast<int>(std::floor(y)));
            const int y1 = std::min(H - 1, y0 + 1);
            const double fy = std::max(0.0, y - y0);
            for (int ox = 0; ox < OW; ++ox) {
              double x = op.half_pixel_centers ? (ox + 0.5) * sx - 0.5 : ox * sx;
              const int x0 = std::max(0, static_cast<int>(std::floor(x)));
              const int x1 = std::min(W - 1, x0 + 1);
              const double fx = std::max(0.0, x - x0);
              for (int c = 0; c < C; ++c) {
                auto at = [&](int yy, int xx) {
                  return static_cast<double>(in[((static_cast<std::size_t>(b) * H + yy) * W + xx) * C + c]);
                };
                const double top = at(y0, x0) + (at(y0, x1) - at(y0, x0)) * fx;
                const double bot = at(y1, x0) + (at(y1, x1) - at(y1, x0)) * fx;
                out[((static_cast<std::size_t>(b) * OH + oy) * OW + ox) * C + c] =
                    static_cast<float>(top + (bot - top) * fy);
              }
            }
          }
        break;
      }
      case OpKind::Logistic:
        for (std::size_t k = 0; k < in.size(); ++k)
          out[k] = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(in[k]))));
        break;
      case OpKind::Relu:
        for (std::size_t k = 0; k < in.size(); ++k) out[k] = std::max(in[k], 0.0f);
        break;
      case OpKind::DepthToSpace: {
        const int H = is[1], W = is[2], C = is[3], B = op.block_size, OC = os[3];
        for (int n = 0; n < is[0]; ++n)
          for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
              for (int c = 0; c < C; ++c) {
                // The input channel encodes block row, block column and output channel, in that
                // order. With B = 2 and OC = 3, channel 10 goes to by = 1, bx = 1, oc = 1.
                const int by = c / (B * OC), bx = (c / OC) % B, oc = c % OC;
                out[((static_cast<std::size_t>(n) * os[1] + y * B + by) * os[2] + x * B + bx) * OC + oc] =
                    in[((static_cast<std::size_t>(n) * H + y) * W + x) * C + c];
              }
        break;
      }
      case OpKind::Concatenation: {
        std::size_t outer = 1, inner = 1;
        for (int d = 0; d < op.axis; ++d) outer *= os[d];
        for (std::size_t d = op.axis + 1; d < os.size(); ++d) inner *= os[d];
        std::size_t offset = 0;
        // One output row holds a slice from each input in turn. Joining {1, 2, 2, 3} and {1, 2, 2,
        // 5} on axis 3 gives 4 rows of 8, with the second input starting at offset 3.
        const std::size_t out_row = os[op.axis] * inner;
        for (int t : op.inputs) {
          const std::size_t row = T[t].shape[op.axis] * inner;
          for (std::size_t o = 0; o < outer; ++o)
            std::copy_n(v[t].begin() + o * row, row, out.begin() + o * out_row + offset);
          offset += row;
        }
        break;
      }
    }
    // Stored only after the operator has finished, so its inputs were intact while it read them.
    v[op.outputs[0]] = std::move(out);
  }
  std::vector<std::vector<float>> result;
  for (int t : model.outputs()) result.push_back(v[t]);
  return result;
}

}  // namespace velmora::vision::testing
