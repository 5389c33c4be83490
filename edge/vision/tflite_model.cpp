/*
 * Turns the bytes of a TFLite flatbuffer into a checked operator list, a tensor table and float
 * constants. Reader does this in one pass: tensors first, then graph inputs, operators in file
 * order and graph outputs, with each step relying on what the earlier ones marked as constant or
 * produced. Operators that only unpack weights are folded during the pass and do not appear in the
 * list. TfliteModel keeps the result and can drop the constants, reading its source again when
 * they are next asked for. Content that fails a check raises a ValueError naming the model.
 */
#include "vision/tflite_model.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/errors.h"
#include "vision/tflite_schema_generated.h"

namespace velmora::vision {
namespace {

namespace tfl = velmora::vision::tfl;

// Builtin operator names by code, for error messages.
constexpr const char* BUILTIN_NAMES[] = {"ADD",
                                         "AVERAGE_POOL_2D",
                                         "CONCATENATION",
                                         "CONV_2D",
                                         "DEPTHWISE_CONV_2D",
                                         "DEPTH_TO_SPACE",
                                         "DEQUANTIZE",
                                         "EMBEDDING_LOOKUP",
                                         "FLOOR",
                                         "FULLY_CONNECTED",
                                         "HASHTABLE_LOOKUP",
                                         "L2_NORMALIZATION",
                                         "L2_POOL_2D",
                                         "LOCAL_RESPONSE_NORMALIZATION",
                                         "LOGISTIC",
                                         "LSH_PROJECTION",
                                         "LSTM",
                                         "MAX_POOL_2D",
                                         "MUL",
                                         "RELU",
                                         "RELU_N1_TO_1",
                                         "RELU6",
                                         "RESHAPE",
                                         "RESIZE_BILINEAR",
                                         "RNN",
                                         "SOFTMAX",
                                         "SPACE_TO_DEPTH",
                                         "SVDF",
                                         "TANH",
                                         "CONCAT_EMBEDDINGS",
                                         "SKIP_GRAM",
                                         "CALL",
                                         "CUSTOM",
                                         "EMBEDDING_LOOKUP_SPARSE",
                                         "PAD",
                                         "UNIDIRECTIONAL_SEQUENCE_RNN",
                                         "GATHER",
                                         "BATCH_TO_SPACE_ND",
                                         "SPACE_TO_BATCH_ND",
                                         "TRANSPOSE",
                                         "MEAN",
                                         "SUB",
                                         "DIV",
                                         "SQUEEZE",
                                         "UNIDIRECTIONAL_SEQUENCE_LSTM",
                                         "STRIDED_SLICE",
                                         "BIDIRECTIONAL_SEQUENCE_RNN",
                                         "EXP",
                                         "TOPK_V2",
                                         "SPLIT",
                                         "LOG_SOFTMAX",
                                         "DELEGATE",
                                         "BIDIRECTIONAL_SEQUENCE_LSTM",
                                         "CAST",
                                         "PRELU",
                                         "MAXIMUM",
                                         "ARG_MAX",
                                         "MINIMUM",
                                         "LESS",
                                         "NEG",
                                         "PADV2",
                                         "GREATER",
                                         "GREATER_EQUAL",
                                         "LESS_EQUAL",
                                         "SELECT",
                                         "SLICE",
                                         "SIN",
                                         "TRANSPOSE_CONV",
                                         "SPARSE_TO_DENSE",
                                         "TILE",
                                         "EXPAND_DIMS",
                                         "EQUAL",
                                         "NOT_EQUAL",
                                         "LOG",
                                         "SUM",
                                         "SQRT",
                                         "RSQRT",
                                         "SHAPE",
                                         "POW",
                                         "ARG_MIN",
                                         "FAKE_QUANT",
                                         "REDUCE_PROD",
                                         "REDUCE_MAX",
                                         "PACK",
                                         "LOGICAL_OR",
                                         "ONE_HOT",
                                         "LOGICAL_AND",
                                         "LOGICAL_NOT",
                                         "UNPACK",
                                         "REDUCE_MIN",
                                         "FLOOR_DIV",
                                         "REDUCE_ANY",
                                         "SQUARE",
                                         "ZEROS_LIKE",
                                         "FILL",
                                         "FLOOR_MOD",
                                         "RANGE",
                                         "RESIZE_NEAREST_NEIGHBOR",
                                         "LEAKY_RELU",
                                         "SQUARED_DIFFERENCE",
                                         "MIRROR_PAD",
                                         "ABS",
                                         "SPLIT_V",
                                         "UNIQUE",
                                         "CEIL",
                                         "REVERSE_V2",
                                         "ADD_N",
                                         "GATHER_ND",
                                         "COS",
                                         "WHERE",
                                         "RANK",
                                         "ELU",
                                         "REVERSE_SEQUENCE",
                                         "MATRIX_DIAG",
                                         "QUANTIZE",
                                         "MATRIX_SET_DIAG",
                                         "ROUND",
                                         "HARD_SWISH",
                                         "IF",
                                         "WHILE",
                                         "NON_MAX_SUPPRESSION_V4",
                                         "NON_MAX_SUPPRESSION_V5",
                                         "SCATTER_ND",
                                         "SELECT_V2",
                                         "DENSIFY",
                                         "SEGMENT_SUM",
                                         "BATCH_MATMUL"};

// Codes as the TFLite schema numbers them. They double as positions in BUILTIN_NAMES, so CONV_2D =
// 3 finds the fourth name there, and an entry inserted in the middle of that table would shift the
// names after it.
enum Builtin : int {
  ADD = 0,
  AVERAGE_POOL_2D = 1,
  CONCATENATION = 2,
  CONV_2D = 3,
  DEPTHWISE_CONV_2D = 4,
  DEPTH_TO_SPACE = 5,
  DEQUANTIZE = 6,
  FULLY_CONNECTED = 9,
  LOGISTIC = 14,
  MAX_POOL_2D = 17,
  MUL = 18,
  RELU = 19,
  RESHAPE = 22,
  RESIZE_BILINEAR = 23,
  CUSTOM = 32,
  PAD = 34,
  MEAN = 40,
  PRELU = 54,
  DENSIFY = 124,
};

// Falls back to the number for a code past the table, so that an unlisted operator still gives a
// usable message: 200 becomes "builtin operator 200".
std::string builtin_name(int code) {
  constexpr int n = sizeof(BUILTIN_NAMES) / sizeof(BUILTIN_NAMES[0]);
  if (code >= 0 && code < n) return BUILTIN_NAMES[code];
  return "builtin operator " + std::to_string(code);
}

const char* tensor_type_name(int type) {
  static const char* names[] = {"FLOAT32", "FLOAT16", "INT32",     "UINT8", "INT64",  "STRING",
                                "BOOL",    "INT16",   "COMPLEX64", "INT8",  "FLOAT64"};
  if (type >= 0 && type < 11) return names[type];
  return "unknown";
}

// Largest tensor accepted (elements): far above the landmark models, far below overflow.
constexpr std::size_t MAX_ELEMENTS = std::size_t{1} << 28;

// Widens an IEEE 754 half; every finite half has an exact float32 equal. The 5-bit exponent is
// biased by 15 and the mantissa has 10 bits, so a normal value is (1024 + mant) * 2^(exp - 25).
// For 0xC000 the sign is 1, exp is 16 and mant is 0: 1024 * 2^-9 = 2, returned as -2.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h >> 15) & 1u, exp = (h >> 10) & 0x1fu, mant = h & 0x3ffu;
  float value;
  if (exp == 0) {
    // Zero and the subnormals have no implied leading bit, so mant counts units of 2^-24: 0x0001
    // gives 2^-24, and 0x8000 gives -0.
    value = std::ldexp(static_cast<float>(mant), -24);
  } else if (exp == 31) {
    value = mant ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  } else {
    value = std::ldexp(static_cast<float>(mant | 0x400u), static_cast<int>(exp) - 25);
  }
  return sign ? -value : value;
}

// A tensor as the file describes it, before folding.
struct RawTensor {
  int type = 0;
  std::vector<int> shape;
  std::vector<std::uint8_t> bytes;  // constant data (dense once folded), empty when computed
  // Points into the file's bytes and is not owned. When it is set, the bytes above hold only the
  // stored values, not the full shape.
  const tfl::SparsityParameters* sparsity = nullptr;
  // Set for tensors with data in the file and for the outputs of folded operators. An operator may
  // write a tensor only while this and produced are both false.
  bool constant = false;
  bool produced = false;  // a graph input or the output of an operator seen so far
};

// Single-use parser for one model. It borrows the byte buffer, and model_, graph_ and the sparsity
// pointers all point into it, so the buffer must live until read() returns. raw_ is sized once in
// read_tensors and its entries are then updated in place, which keeps references to them valid
// while the operators are read.
class Reader {
 public:
  Reader(const std::vector<std::uint8_t>& bytes, const std::string& name) : bytes_(bytes), name_(name) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw ValueError("Model " + name_ + " cannot be used: " + what);
  }

  // Appends to or resizes its five outputs, so they are expected to be empty. A throw part-way
  // leaves them half filled; both callers pass objects that are discarded in that case.
  void read(std::vector<ModelTensor>& tensors, ModelConstants& constants, std::vector<ModelOp>& ops,
            std::vector<int>& inputs, std::vector<int>& outputs) {
    if (bytes_.size() < 8) fail("the file is too short to be a TFLite model (truncated?)");
    flatbuffers::Verifier verifier(bytes_.data(), bytes_.size());
    // The verifier checks offsets and sizes against the buffer's bounds. The generated accessors
    // used afterwards follow offsets without checking them, so nothing may be read through model_
    // before this has passed.
    if (!tfl::VerifyModelBuffer(verifier)) {
      fail("the file is not a valid TFLite flatbuffer (corrupt or truncated)");
    }
    model_ = tfl::GetModel(bytes_.data());
    if (!model_->subgraphs() || model_->subgraphs()->size() == 0) fail("it has no subgraph");
    if (model_->subgraphs()->size() != 1) fail("it has more than one subgraph");
    graph_ = model_->subgraphs()->Get(0);
    if (!graph_->tensors() || !graph_->operators() || !graph_->inputs() || !graph_->outputs()) {
      fail("its subgraph lacks tensors, operators, inputs or outputs");
    }
    // Has to come before the loops below: it sizes raw_, against which check_tensor_id judges ids,
    // and it marks the constants.
    read_tensors();
    for (int id : *graph_->inputs()) {
      check_tensor_id(id, "graph input");
      if (raw_[id].type != tfl::TensorType_FLOAT32) {
        fail("graph input " + tensor_name(id) + " has type " + tensor_type_name(raw_[id].type) +
             " (only FLOAT32 inputs are supported)");
      }
      raw_[id].produced = true;
      inputs.push_back(id);
    }
    // File order is taken as execution order. An operator that reads a tensor written only later
    // is refused, so ops can be run from front to back.
    for (flatbuffers::uoffset_t i = 0; i < graph_->operators()->size(); ++i) {
      read_op(static_cast<int>(i), ops);
    }
    for (int id : *graph_->outputs()) {
      check_tensor_id(id, "graph output");
      // An output that was folded to a constant, or that no operator wrote, has no computed value
      // to deliver. A graph input passed straight through is accepted, because it counts as
      // produced.
      if (!raw_[id].produced || raw_[id].constant) fail("graph output " + tensor_name(id) + " is not computed");
      outputs.push_back(id);
    }
    tensors.resize(raw_.size());
    // Runs parallel to tensors, so a tensor id indexes both. Entries of tensors that are not float
    // constants stay empty.
    constants.resize(raw_.size());
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      ModelTensor& t = tensors[i];
      const auto* ft = graph_->tensors()->Get(static_cast<flatbuffers::uoffset_t>(i));
      t.name = ft->name() ? ft->name()->str() : "tensor " + std::to_string(i);
      t.shape = raw_[i].shape;
      // INT32 parameters such as axes and paddings have been read into the operators by now, and
      // FLOAT16 weights into their DEQUANTIZE outputs, so only float32 data needs to be carried
      // over.
      t.is_constant = raw_[i].constant && raw_[i].type == tfl::TensorType_FLOAT32;
      if (t.is_constant) {
        constants[i].resize(raw_[i].bytes.size() / 4);
        std::memcpy(constants[i].data(), raw_[i].bytes.data(), constants[i].size() * 4);
        // The folded copy is all that is kept: let go of the file's bytes as soon as copied.
        std::vector<std::uint8_t>().swap(raw_[i].bytes);
      }
    }
  }

 private:
  std::string tensor_name(int id) const {
    const auto* t = graph_->tensors()->Get(static_cast<flatbuffers::uoffset_t>(id));
    return "'" + (t->name() ? t->name()->str() : std::to_string(id)) + "'";
  }

  // Guards the later uses of raw_[id]. It refuses -1 as well, so a caller has to skip the check
  // for an omitted optional input.
  void check_tensor_id(int id, const std::string& role) const {
    if (id < 0 || static_cast<std::size_t>(id) >= raw_.size()) {
      fail(role + " refers to tensor " + std::to_string(id) + ", which does not exist");
    }
  }

  // Product of the dimensions, 1 for a scalar. It needs no overflow check, because read_tensors
  // has bounded this product for each tensor.
  static std::size_t elements(const std::vector<int>& shape) {
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    return n;
  }

  // Bytes per element for the types a constant may have. 0 marks a type as unsupported;
  // read_tensors refuses constants of such a type, so densify never divides by zero.
  static std::size_t type_size(int type) {
    switch (type) {
      case tfl::TensorType_FLOAT32:
      case tfl::TensorType_INT32:
        return 4;
      case tfl::TensorType_FLOAT16:
        return 2;
      default:
        return 0;
    }
  }

  // Copies type, shape and constant bytes of each tensor out of the file. Afterwards every
  // dimension is at least 1 and no shape has more than MAX_ELEMENTS elements, which the divisions
  // and products in read_op rely on.
  void read_tensors() {
    const auto* buffers = model_->buffers();
    raw_.resize(graph_->tensors()->size());
    for (flatbuffers::uoffset_t i = 0; i < graph_->tensors()->size(); ++i) {
      const auto* t = graph_->tensors()->Get(i);
      RawTensor& r = raw_[i];
      r.type = t->type();
      if (t->shape()) {
        for (int d : *t->shape()) {
          if (d <= 0) fail("tensor " + tensor_name(static_cast<int>(i)) + " has a dimension of " + std::to_string(d));
          r.shape.push_back(d);
        }
      }
      std::size_t n = 1;
      for (int d : r.shape) {
        n *= static_cast<std::size_t>(d);
        // Tested after each factor and not just at the end: n is at most 2^28 before a
        // multiplication and d is below 2^31, so the product stays below 2^59 and cannot wrap a
        // 64-bit size_t.
        if (n > MAX_ELEMENTS) fail("tensor " + tensor_name(static_cast<int>(i)) + " is too large");
      }
      r.sparsity = t->sparsity();
      // By TFLite convention buffer 0 means "no data", so it may be absent. Any other index past
      // the table is an error.
      if (!buffers || t->buffer() >= buffers->size()) {
        if (t->buffer() != 0) fail("tensor " + tensor_name(static_cast<int>(i)) + " refers to a missing buffer");
        continue;
      }
      const auto* buf = buffers->Get(t->buffer());
      if (buf && buf->offset() != 0)
        fail("tensor " + tensor_name(static_cast<int>(i)) + " uses external buffer data (not supported)");
      // No data means that the tensor is computed at run time. It stays non-constant, and its type
      // is judged later, where an operator uses it.
      if (!buf || !buf->data() || buf->data()->size() == 0) continue;
      r.constant = true;
      r.bytes.assign(buf->data()->begin(), buf->data()->end());
      const std::size_t size = type_size(r.type);
      if (size == 0) {
        fail("constant tensor " + tensor_name(static_cast<int>(i)) + " has unsupported type " +
             tensor_type_name(r.type));
      }
      // Dense data must fill the shape exactly: a FLOAT32 tensor of shape [16, 3, 3, 8] needs 1152
      // * 4 = 4608 bytes. Sparse data follows its own layout, so densify checks it while
      // expanding.
      if (!r.sparsity && r.bytes.size() != n * size) {
        fail("constant tensor " + tensor_name(static_cast<int>(i)) + " holds " + std::to_string(r.bytes.size()) +
             " bytes, its shape needs " + std::to_string(n * size));
      }
    }
  }

  // Reads a parameter operand such as axes, paddings or a target size. It must be constant because
  // the operator is checked and set up from its values while the model loads.
  std::vector<int> int_values(int id, const std::string& what) const {
    const RawTensor& r = raw_[id];
    if (!r.constant || r.type != tfl::TensorType_INT32) fail(what + " is not a constant INT32 tensor");
    std::vector<int> v(r.bytes.size() / 4);
    std::memcpy(v.data(), r.bytes.data(), v.size() * 4);
    return v;
  }

  // Expands a sparse constant (TFLite sparsity: traversal order, block map, per-level dense or
  // CSR metadata) into dense bytes in row-major order of the tensor's shape.
  std::vector<std::uint8_t> densify(const RawTensor& in, const std::string& where) const {
    const auto* sp = in.sparsity;
    if (!sp || !sp->traversal_order() || !sp->dim_metadata()) fail(where + ": sparse tensor without sparsity data");
    const std::size_t esize = type_size(in.type);
    const int rank = static_cast<int>(in.shape.size());
    const int levels = static_cast<int>(sp->traversal_order()->size());
    const int blocks = sp->block_map() ? static_cast<int>(sp->block_map()->size()) : 0;
    // A level is one dimension of the storage. The tensor's own dimensions are numbered 0 to rank
    // - 1, and the block dimensions follow from rank on. A 2-D tensor blocked along its columns
    // therefore has three levels.
    if (levels != rank + blocks || static_cast<int>(sp->dim_metadata()->size()) != levels) {
      fail(where + ": inconsistent sparsity levels");
    }
    std::vector<int> order(levels), block_map(blocks), block_size(blocks, 1);
    for (int l = 0; l < levels; ++l) {
      order[l] = sp->traversal_order()->Get(l);
      if (order[l] < 0 || order[l] >= levels) fail(where + ": bad traversal order");
    }
    for (int b = 0; b < blocks; ++b) {
      block_map[b] = sp->block_map()->Get(b);
      if (block_map[b] < 0 || block_map[b] >= rank) fail(where + ": bad block map");
    }
    // Per level: dense size, or CSR segments and indices.
    struct Level {
      // A dense level stores every position from 0 to size - 1. In a sparse one, entry p of the
      // level above owns the indices from segments[p] up to but excluding segments[p + 1].
      bool dense = true;
      int size = 0;
      std::vector<int> segments, indices;
    };
    std::vector<Level> lv(levels);
    // The index vectors are a flatbuffers union: type tells which table p is, so the cast must
    // follow it. All three widths are widened to int. An absent values vector leaves out empty,
    // and the walk refuses that as soon as it needs an entry.
    auto read_vec = [&](tfl::SparseIndexVector type, const void* p, std::vector<int>& out) {
      if (!p) fail(where + ": missing sparse index vector");
      switch (type) {
        case tfl::SparseIndexVector_Int32Vector: {
          auto* v = static_cast<const tfl::Int32Vector*>(p)->values();
          if (v) out.assign(v->begin(), v->end());
          break;
        }
        case tfl::SparseIndexVector_Uint16Vector: {
          auto* v = static_cast<const tfl::Uint16Vector*>(p)->values();
          if (v) out.assign(v->begin(), v->end());
          break;
        }
        case tfl::SparseIndexVector_Uint8Vector: {
          auto* v = static_cast<const tfl::Uint8Vector*>(p)->values();
          if (v) out.assign(v->begin(), v->end());
          break;
        }
        default:
          fail(where + ": unknown sparse index vector type");
      }
    };
    // Expanded dimension sizes: original sizes divided by their block sizes, then block sizes.
    std::vector<int> expanded(levels);
    for (int l = 0; l < levels; ++l) {
      const auto* m = sp->dim_metadata()->Get(l);
      if (m->format() == tfl::DimensionType_DENSE) {
        lv[l].size = m->dense_size();
        if (lv[l].size <= 0) fail(where + ": bad dense size");
      } else {
        lv[l].dense = false;
        read_vec(m->array_segments_type(), m->array_segments(), lv[l].segments);
        read_vec(m->array_indices_type(), m->array_indices(), lv[l].indices);
      }
    }
    for (int b = 0; b < blocks; ++b) {
      const int l = static_cast<int>(std::find(order.begin(), order.end(), rank + b) - order.begin());
      if (l >= levels) fail(where + ": block dimension missing from the traversal order");
      // Only a dense level carries a size, and the block size is needed to split the tensor
      // dimension.
      if (!lv[l].dense) fail(where + ": sparse block dimension");
      block_size[b] = lv[l].size;
      // The division below must be exact: a width of 8 in blocks of 4 gives 2 blocks, while a
      // width of 10 would lose its last 2 columns.
      if (in.shape[block_map[b]] % block_size[b] != 0) fail(where + ": block size does not divide the shape");
    }
    for (int d = 0; d < rank; ++d) expanded[d] = in.shape[d];
    for (int b = 0; b < blocks; ++b) {
      expanded[block_map[b]] = in.shape[block_map[b]] / block_size[b];
      expanded[rank + b] = block_size[b];
    }
    const std::size_t total = elements(in.shape);
    const std::size_t value_count = in.bytes.size() / esize;
    // Zero-filled, so elements that the file does not store come out as 0; all-zero bytes are the
    // value 0 in each type that type_size accepts.
    std::vector<std::uint8_t> out(total * esize, 0);
    std::vector<int> idx(levels, 0);
    std::vector<std::size_t> strides(rank, 1);
    for (int d = rank - 2; d >= 0; --d) strides[d] = strides[d + 1] * static_cast<std::size_t>(in.shape[d + 1]);
    // Depth-first walk; pos is the position within the current level's storage.
    auto walk = [&](auto&& self, int level, std::size_t parent) -> void {
      if (level == levels) {
        // Past the last level, parent is the position of a value in the stored data.
        if (parent >= value_count) fail(where + ": sparse values out of range");
        std::vector<std::size_t> coord(rank);
        for (int d = 0; d < rank; ++d) coord[d] = static_cast<std::size_t>(idx[d]);
        for (int b = 0; b < blocks; ++b) {
          // Joins the block number and the position inside the block: block 1 of size 4 and
          // position 3 give coordinate 1 * 4 + 3 = 7.
          coord[block_map[b]] = coord[block_map[b]] * block_size[b] + static_cast<std::size_t>(idx[rank + b]);
        }
        std::size_t off = 0;
        for (int d = 0; d < rank; ++d) {
          if (coord[d] >= static_cast<std::size_t>(in.shape[d])) fail(where + ": sparse index out of range");
          off += coord[d] * strides[d];
        }
        std::memcpy(out.data() + off * esize, in.bytes.data() + parent * esize, esize);
        return;
      }
      const int dim = order[level];
      const Level& L = lv[level];
      if (L.dense) {
        // The metadata's size drives both the loop and the numbering of the children, so it has to
        // agree with the shape before either is used.
        if (L.size != expanded[dim]) fail(where + ": dense size does not match the shape");
        for (int i = 0; i < L.size; ++i) {
          idx[dim] = i;
          // Each parent owns L.size consecutive children: below parent 2 in a level of size 4,
          // child i is entry 2 * 4 + i.
          self(self, level + 1, parent * static_cast<std::size_t>(L.size) + static_cast<std::size_t>(i));
        }
      } else {
        if (parent + 1 >= L.segments.size()) fail(where + ": sparse segments out of range");
        const int begin = L.segments[parent], end = L.segments[parent + 1];
        if (begin < 0 || end < begin || static_cast<std::size_t>(end) > L.indices.size()) {
          fail(where + ": sparse segments out of range");
        }
        for (int k = begin; k < end; ++k) {
          if (L.indices[k] < 0 || L.indices[k] >= expanded[dim]) fail(where + ": sparse index out of range");
          idx[dim] = L.indices[k];
          // Sparse entries are stored back to back across all parents, so k itself is the child's
          // position.
          self(self, level + 1, static_cast<std::size_t>(k));
        }
      }
    };
    walk(walk, 0, 0);
    return out;
  }

  // Turns a fused activation into the clamp range it stands for: RELU6 becomes 0 to 6. NONE keeps
  // the bounds that ActivationRange starts with, and RELU changes only the lower one. An
  // activation that is not a clamp, such as TANH, is refused.
  ActivationRange activation(int fused, const std::string& where) const {
    ActivationRange r;
    switch (fused) {
      case tfl::ActivationFunctionType_NONE:
        break;
      case tfl::ActivationFunctionType_RELU:
        r.min = 0;
        break;
      case tfl::ActivationFunctionType_RELU_N1_TO_1:
        r.min = -1;
        r.max = 1;
        break;
      case tfl::ActivationFunctionType_RELU6:
        r.min = 0;
        r.max = 6;
        break;
      default:
        fail(where + ": unsupported fused activation " + std::to_string(fused));
    }
    return r;
  }

  // Checks operator i against the tensors known so far, then either folds it into its output
  // tensor or appends a ModelOp. The file states the output shapes, so the cases below compare
  // them with what the inputs and options imply and do not compute them anew.
  void read_op(int i, std::vector<ModelOp>& ops) {
    const auto* op = graph_->operators()->Get(static_cast<flatbuffers::uoffset_t>(i));
    const auto* codes = model_->operator_codes();
    if (!codes || op->opcode_index() >= codes->size())
      fail("operator " + std::to_string(i) + " has a bad opcode index");
    const auto* oc = codes->Get(op->opcode_index());
    // Older files fill only the deprecated one-byte field and leave the newer one at 0, while
    // codes too large for the byte are in the newer field with a placeholder in the old one. The
    // larger of the two is right in both cases: 0 and 3 give CONV_2D.
    const int code = std::max<int>(oc->builtin_code(), oc->deprecated_builtin_code());
    std::string where = "operator " + std::to_string(i) + " (" + builtin_name(code) + ")";
    if (code == CUSTOM) {
      fail("unknown operator: " + where + " is the custom operator '" +
           (oc->custom_code() ? oc->custom_code()->str() : std::string()) + "'");
    }
    std::vector<int> in, out;
    if (op->inputs()) in.assign(op->inputs()->begin(), op->inputs()->end());
    if (op->outputs()) out.assign(op->outputs()->begin(), op->outputs()->end());
    // -1 stands for an omitted optional input, such as a convolution's bias. Outputs have no such
    // form.
    for (int id : in)
      if (id != -1) check_tensor_id(id, where + " input");
    for (int id : out) check_tensor_id(id, where + " output");
    if (out.size() != 1) fail(where + " must have exactly one output");
    RawTensor& o = raw_[out[0]];
    // Each tensor gets its value once, and neither a constant nor a graph input can be
    // overwritten.
    if (o.constant || o.produced) fail(where + " writes a tensor that already has a value");
    // Call this before indexing raw_ with a required operand: it makes sure that in[0] to in[min -
    // 1] exist and are not -1. Inputs beyond min may still be -1 and are tested where they are
    // used.
    auto need_inputs = [&](std::size_t min, std::size_t max) {
      if (in.size() < min || in.size() > max) fail(where + " has " + std::to_string(in.size()) + " inputs");
      for (std::size_t k = 0; k < min; ++k)
        if (in[k] == -1) fail(where + " lacks a required input");
    };

    // Load-time folding of constant weights.
    if (code == DEQUANTIZE || code == DENSIFY) {
      need_inputs(1, 1);
      RawTensor& src = raw_[in[0]];
      if (!src.constant) fail(where + " has a computed input (only constant weights are folded)");
      if (src.shape != o.shape) fail(where + " changes the shape");
      if (code == DENSIFY) {
        if (!src.sparsity) fail(where + " input is not sparse");
        if (o.type != src.type) fail(where + " changes the type");
        o.bytes = densify(src, where);
      } else {
        // The bytes of a sparse tensor cover its stored values only, so it has to pass through
        // DENSIFY first.
        if (src.sparsity) fail(where + " input is sparse");
        if (o.type != tfl::TensorType_FLOAT32) fail(where + " output is not FLOAT32");
        if (src.type == tfl::TensorType_FLOAT16) {
          const std::size_t n = src.bytes.size() / 2;
          o.bytes.resize(n * 4);
          for (std::size_t k = 0; k < n; ++k) {
            std::uint16_t h;
            std::memcpy(&h, src.bytes.data() + 2 * k, 2);
            const float f = half_to_float(h);
            std::memcpy(o.bytes.data() + 4 * k, &f, 4);
          }
        } else if (src.type == tfl::TensorType_FLOAT32) {
          o.bytes = src.bytes;
        } else {
          fail(where + " dequantizes " + tensor_type_name(src.type) + " (only FLOAT16 weights are supported)");
        }
      }
      o.constant = true;
      return;
    }

    ModelOp m;
    // The operator's position in the file, which runs ahead of its position in ops once an earlier
    // operator has been folded.
    m.index = i;
    m.inputs = in;
    m.outputs = out;
    // Computed operands must be float32 and already computed; int32 only as constant parameters.
    auto float_operand = [&](int id, bool may_be_constant) {
      const RawTensor& r = raw_[id];
      if (r.type != tfl::TensorType_FLOAT32) {
        fail(where + ": tensor " + tensor_name(id) + " has unsupported type " + tensor_type_name(r.type));
      }
      if (r.sparsity) fail(where + ": tensor " + tensor_name(id) + " is sparse without DENSIFY");
      if (r.constant && !may_be_constant) fail(where + ": tensor " + tensor_name(id) + " must be computed");
      if (!r.constant && !r.produced) fail(where + ": tensor " + tensor_name(id) + " is read before it is computed");
    };
    auto constant_float = [&](int id) {
      float_operand(id, true);
      if (!raw_[id].constant) fail(where + ": tensor " + tensor_name(id) + " must be constant");
    };
    if (o.type != tfl::TensorType_FLOAT32) {
      fail(where + ": output " + tensor_name(out[0]) + " has unsupported type " + tensor_type_name(o.type));
    }
    const auto& os = o.shape;
    const auto opt_type = op->builtin_options_type();
    // Has to run before the matching builtin_options_as_ accessor, which returns null when the
    // options are of another type.
    auto expect_options = [&](tfl::BuiltinOptions t) {
      if (opt_type != t || !op->builtin_options()) fail(where + " has missing options or options of the wrong kind");
    };
    auto rank4 = [&](int id) {
      if (raw_[id].shape.size() != 4) fail(where + ": tensor " + tensor_name(id) + " is not 4-dimensional");
    };

    switch (code) {
      case CONV_2D:
      case DEPTHWISE_CONV_2D: {
        // The operands are data, filter and a bias, which may be left out or given as -1.
        need_inputs(2, 3);
        float_operand(in[0], false);
        constant_float(in[1]);
        if (in.size() == 3 && in[2] != -1) constant_float(in[2]);
        rank4(in[0]);
        rank4(in[1]);
        rank4(out[0]);
        const auto& fs = raw_[in[1]].shape;
        const auto& is = raw_[in[0]].shape;
        // Both convolution kinds carry the same padding, stride, dilation and activation fields.
        auto read_window = [&](const auto* p) {
          m.same_padding = p->padding() == tfl::Padding_SAME;
          m.stride_h = p->stride_h();
          m.stride_w = p->stride_w();
          m.dilation_h = p->dilation_h_factor();
          m.dilation_w = p->dilation_w_factor();
          m.activation = activation(p->fused_activation_function(), where);
        };
        if (code == CONV_2D) {
          m.kind = OpKind::Conv2d;
          expect_options(tfl::BuiltinOptions_Conv2DOptions);
          read_window(op->builtin_options_as_Conv2DOptions());
          // The filter is laid out as [output channels, height, width, input channels], so a 3 x 3
          // filter from 16 to 32 channels has shape [32, 3, 3, 16].
          if (fs[3] != is[3] || fs[0] != os[3]) fail(where + ": filter shape does not match input and output");
        } else {
          m.kind = OpKind::DepthwiseConv2d;
          expect_options(tfl::BuiltinOptions_DepthwiseConv2DOptions);
          read_window(op->builtin_options_as_DepthwiseConv2DOptions());
          // A depthwise filter is laid out as [1, height, width, output channels], with a whole
          // number of outputs for each input channel: 16 outputs from 8 inputs are 2 each, while
          // 12 from 8 are refused.
          if (fs[0] != 1 || fs[3] != os[3] || os[3] % is[3] != 0)
            fail(where + ": filter shape does not match input and output");
        }
        if (in.size() == 3 && in[2] != -1 && elements(raw_[in[2]].shape) != static_cast<std::size_t>(os[3])) {
          fail(where + ": bias size does not match the output channels");
        }
        // Tested before check_window, which divides by the strides.
        if (m.stride_h <= 0 || m.stride_w <= 0 || m.dilation_h <= 0 || m.dilation_w <= 0)
          fail(where + ": bad stride or dilation");
        check_window(m, is, fs[1], fs[2], where);
        break;
      }
      case FULLY_CONNECTED: {
        need_inputs(2, 3);
        m.kind = OpKind::FullyConnected;
        float_operand(in[0], false);
        constant_float(in[1]);
        if (in.size() == 3 && in[2] != -1) constant_float(in[2]);
        expect_options(tfl::BuiltinOptions_FullyConnectedOptions);
        const auto* p = op->builtin_options_as_FullyConnectedOptions();
        if (p->weights_format() != 0) fail(where + ": shuffled weights are not supported");
        m.activation = activation(p->fused_activation_function(), where);
        const auto& fs = raw_[in[1]].shape;
        if (fs.size() != 2) fail(where + ": weights are not 2-dimensional");
        const std::size_t n_in = elements(raw_[in[0]].shape);
        // Weights are [outputs, inputs], and the data is treated as rows of fs[1] elements
        // whatever its shape: the 128 elements of [1, 4, 4, 8] with weights [10, 128] make one row
        // and so 10 outputs. The remainder is tested first, so the quotient after it is exact.
        if (n_in % static_cast<std::size_t>(fs[1]) != 0 ||
            elements(os) != n_in / static_cast<std::size_t>(fs[1]) * static_cast<std::size_t>(fs[0]) || os.empty() ||
            os.back() != fs[0]) {
          fail(where + ": weights do not match input and output");
        }
        if (in.size() == 3 && in[2] != -1 && elements(raw_[in[2]].shape) != static_cast<std::size_t>(fs[0])) {
          fail(where + ": bias size does not match the output");
        }
        break;
      }
      case ADD:
      case MUL: {
        need_inputs(2, 2);
        m.kind = code == ADD ? OpKind::Add : OpKind::Mul;
        // Either side may be constant, for example a per-channel scale or offset. The test for two
        // constants below keeps at least one side computed.
        float_operand(in[0], true);
        float_operand(in[1], true);
        if (raw_[in[0]].constant && raw_[in[1]].constant) fail(where + " has two constant inputs");
        if (code == ADD) {
          expect_options(tfl::BuiltinOptions_AddOptions);
          m.activation = activation(op->builtin_options_as_AddOptions()->fused_activation_function(), where);
        } else {
          expect_options(tfl::BuiltinOptions_MulOptions);
          m.activation = activation(op->builtin_options_as_MulOptions()->fused_activation_function(), where);
        }
        check_broadcast(raw_[in[0]].shape, raw_[in[1]].shape, os, where);
        break;
      }
      case PRELU: {
        need_inputs(2, 2);
        m.kind = OpKind::Prelu;
        float_operand(in[0], false);
        constant_float(in[1]);
        rank4(in[0]);
        const auto& as = raw_[in[1]].shape;
        // The element count equals the last dimension only if all other dimensions are 1. For 32
        // channels, [32] and [1, 1, 32] pass and [8, 8, 32] does not.
        if (as.empty() || elements(as) != static_cast<std::size_t>(as.back()) ||
            as.back() != raw_[in[0]].shape.back()) {
          fail(where + ": slopes must be one per channel");
        }
        if (raw_[in[0]].shape != os) fail(where + " changes the shape");
        break;
      }
      case MAX_POOL_2D:
      case AVERAGE_POOL_2D: {
        need_inputs(1, 1);
        m.kind = code == MAX_POOL_2D ? OpKind::MaxPool2d : OpKind::AveragePool2d;
        float_operand(in[0], false);
        rank4(in[0]);
        rank4(out[0]);
        expect_options(tfl::BuiltinOptions_Pool2DOptions);
        const auto* p = op->builtin_options_as_Pool2DOptions();
        m.same_padding = p->padding() == tfl::Padding_SAME;
        m.stride_h = p->stride_h();
        m.stride_w = p->stride_w();
        m.filter_h = p->filter_height();
        m.filter_w = p->filter_width();
        m.activation = activation(p->fused_activation_function(), where);
        if (m.stride_h <= 0 || m.stride_w <= 0 || m.filter_h <= 0 || m.filter_w <= 0)
          fail(where + ": bad pooling window");
        check_window(m, raw_[in[0]].shape, m.filter_h, m.filter_w, where);
        break;
      }
      case MEAN: {
        need_inputs(2, 2);
        m.kind = OpKind::Mean;
        float_operand(in[0], false);
        rank4(in[0]);
        auto axes = int_values(in[1], where + " axes");
        // Axes may count from the end and come in either order: {-2, -3} becomes {2, 1} and sorts
        // to {1, 2}.
        for (int& a : axes)
          if (a < 0) a += 4;
        std::sort(axes.begin(), axes.end());
        if (axes != std::vector<int>{1, 2}) fail(where + ": only the mean over height and width is supported");
        const auto& is = raw_[in[0]].shape;
        // Only the element count and the last dimension are compared, so for a batch of 1 both [1,
        // 1, 1, C] and [1, C] are accepted, whether or not the averaged dimensions were kept.
        if (os.empty() || elements(os) != static_cast<std::size_t>(is[0]) * static_cast<std::size_t>(is[3]) ||
            os.back() != is[3]) {
          fail(where + ": output shape does not match");
        }
        // The operator kind now implies the axes, so the constant operand is dropped and only the
        // computed input stays listed.
        m.inputs.resize(1);
        break;
      }
      case PAD: {
        need_inputs(2, 2);
        m.kind = OpKind::Pad;
        float_operand(in[0], false);
        const auto pads = int_values(in[1], where + " paddings");
        const auto& is = raw_[in[0]].shape;
        // The paddings are (before, after) pairs in dimension order: {0, 0, 0, 1, 0, 1, 0, 0}
        // takes [1, 8, 8, 3] to [1, 9, 9, 3].
        if (pads.size() != 2 * is.size() || os.size() != is.size()) fail(where + ": paddings do not match the rank");
        for (std::size_t d = 0; d < is.size(); ++d) {
          if (pads[2 * d] < 0 || pads[2 * d + 1] < 0 || is[d] + pads[2 * d] + pads[2 * d + 1] != os[d]) {
            fail(where + ": paddings do not match the output shape");
          }
          m.pad_before.push_back(pads[2 * d]);
          m.pad_after.push_back(pads[2 * d + 1]);
        }
        m.inputs.resize(1);
        break;
      }
      case RESHAPE: {
        need_inputs(1, 2);
        m.kind = OpKind::Reshape;
        float_operand(in[0], false);
        // The new shape comes from the output tensor, so the optional shape operand is neither
        // read nor kept. A [1, 4, 4, 8] input can become [1, 128], as both have 128 elements.
        if (elements(raw_[in[0]].shape) != elements(os)) fail(where + " changes the number of elements");
        m.inputs.resize(1);
        break;
      }
      case RESIZE_BILINEAR: {
        need_inputs(2, 2);
        m.kind = OpKind::ResizeBilinear;
        float_operand(in[0], false);
        rank4(in[0]);
        rank4(out[0]);
        expect_options(tfl::BuiltinOptions_ResizeBilinearOptions);
        const auto* p = op->builtin_options_as_ResizeBilinearOptions();
        m.align_corners = p->align_corners();
        m.half_pixel_centers = p->half_pixel_centers();
        const auto size = int_values(in[1], where + " size");
        const auto& is = raw_[in[0]].shape;
        // The size operand holds height, then width. Batch and channels pass through a resize
        // unchanged.
        if (size.size() != 2 || size[0] != os[1] || size[1] != os[2] || os[0] != is[0] || os[3] != is[3]) {
          fail(where + ": size does not match the output shape");
        }
        m.inputs.resize(1);
        break;
      }
      case LOGISTIC:
      case RELU: {
        need_inputs(1, 1);
        m.kind = code == LOGISTIC ? OpKind::Logistic : OpKind::Relu;
        float_operand(in[0], false);
        if (raw_[in[0]].shape != os) fail(where + " changes the shape");
        break;
      }
      case DEPTH_TO_SPACE: {
        need_inputs(1, 1);
        m.kind = OpKind::DepthToSpace;
        float_operand(in[0], false);
        rank4(in[0]);
        rank4(out[0]);
        expect_options(tfl::BuiltinOptions_DepthToSpaceOptions);
        m.block_size = op->builtin_options_as_DepthToSpaceOptions()->block_size();
        const auto& is = raw_[in[0]].shape;
        const int b = m.block_size;
        // Each group of b * b channels becomes a patch of b x b pixels: with b = 2, [1, 8, 8, 16]
        // turns into [1, 16, 16, 4].
        if (b <= 0 || os[1] != is[1] * b || os[2] != is[2] * b || os[3] * b * b != is[3]) {
          fail(where + ": block size does not match the shapes");
        }
        break;
      }
      case CONCATENATION: {
        if (in.empty()) fail(where + " has no inputs");
        m.kind = OpKind::Concatenation;
        expect_options(tfl::BuiltinOptions_ConcatenationOptions);
        const auto* p = op->builtin_options_as_ConcatenationOptions();
        m.activation = activation(p->fused_activation_function(), where);
        if (p->fused_activation_function() != tfl::ActivationFunctionType_NONE)
          fail(where + ": fused activation not supported");
        const int rank = static_cast<int>(os.size());
        // A negative axis counts from the end: -1 with rank 4 becomes 3.
        m.axis = p->axis() < 0 ? p->axis() + rank : p->axis();
        if (m.axis < 0 || m.axis >= rank) fail(where + ": bad axis");
        int sum = 0;
        for (int id : in) {
          // The number of inputs is open here and need_inputs is not used, so -1 has to be caught
          // before float_operand indexes raw_ with it.
          if (id == -1) fail(where + " lacks an input");
          float_operand(id, false);
          const auto& s = raw_[id].shape;
          if (static_cast<int>(s.size()) != rank) fail(where + ": inputs differ in rank");
          for (int d = 0; d < rank; ++d)
            if (d != m.axis && s[d] != os[d]) fail(where + ": inputs differ in shape");
          // Sizes add up along the joined axis, while the other dimensions must match: 16 and 8
          // channels give 24.
          sum += s[m.axis];
        }
        if (sum != os[m.axis]) fail(where + ": output shape does not match");
        break;
      }
      default:
        fail("unknown operator: " + where + " is not supported by this runner");
    }
    // Set only after all the checks, so an operator that lists its own output as its data input
    // fails in float_operand.
    o.produced = true;
    ops.push_back(std::move(m));
  }

  // The output size a window gives must be the output tensor's (SAME: ceil(in / stride);
  // VALID: ceil((in - effective window + 1) / stride)).
  void check_window(const ModelOp& m, const std::vector<int>& is, int kh, int kw, const std::string& where) const {
    const auto& os = raw_[m.outputs[0]].shape;
    // Dilation spreads the window: 3 taps at dilation 2 cover (3 - 1) * 2 + 1 = 5 pixels.
    const int ekh = (kh - 1) * m.dilation_h + 1, ekw = (kw - 1) * m.dilation_w + 1;
    int oh, ow;
    if (m.same_padding) {
      // Rounds up in integer arithmetic: 15 rows at stride 2 give (15 + 1) / 2 = 8.
      oh = (is[1] + m.stride_h - 1) / m.stride_h;
      ow = (is[2] + m.stride_w - 1) / m.stride_w;
    } else {
      // The VALID formula in integers: 15 rows, a window of 3 and stride 2 give (15 - 3 + 2) / 2 =
      // 7. A window larger than the input gives 0 or less, which is refused below.
      oh = (is[1] - ekh + m.stride_h) / m.stride_h;
      ow = (is[2] - ekw + m.stride_w) / m.stride_w;
    }
    if (oh <= 0 || ow <= 0 || os[0] != is[0] || os[1] != oh || os[2] != ow)
      fail(where + ": output shape does not match the window");
  }

  // Aligns the shapes at their last dimension and treats missing leading ones as 1: [1, 8, 8, 16]
  // with [16] compares 16 with 16 and the rest with 1. Two sizes fit when they are equal or one of
  // them is 1, and the output must have the larger.
  void check_broadcast(const std::vector<int>& a, const std::vector<int>& b, const std::vector<int>& o,
                       const std::string& where) const {
    const std::size_t rank = std::max(a.size(), b.size());
    if (o.size() != rank) fail(where + ": output rank does not match broadcasting");
    for (std::size_t k = 0; k < rank; ++k) {
      const int da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
      const int db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
      if (da != db && da != 1 && db != 1) fail(where + ": shapes do not broadcast");
      if (o[k] != std::max(da, db)) fail(where + ": output shape does not match broadcasting");
    }
  }

  const std::vector<std::uint8_t>& bytes_;
  std::string name_;
  const tfl::Model* model_ = nullptr;
  const tfl::SubGraph* graph_ = nullptr;
  std::vector<RawTensor> raw_;
};

}  // namespace

// The switch has no default case, so compilers can warn when a kind is added without a name. The
// final return serves values outside the enum.
const char* op_kind_name(OpKind kind) {
  switch (kind) {
    case OpKind::Conv2d:
      return "CONV_2D";
    case OpKind::DepthwiseConv2d:
      return "DEPTHWISE_CONV_2D";
    case OpKind::FullyConnected:
      return "FULLY_CONNECTED";
    case OpKind::Add:
      return "ADD";
    case OpKind::Mul:
      return "MUL";
    case OpKind::Prelu:
      return "PRELU";
    case OpKind::MaxPool2d:
      return "MAX_POOL_2D";
    case OpKind::AveragePool2d:
      return "AVERAGE_POOL_2D";
    case OpKind::Mean:
      return "MEAN";
    case OpKind::Pad:
      return "PAD";
    case OpKind::Reshape:
      return "RESHAPE";
    case OpKind::ResizeBilinear:
      return "RESIZE_BILINEAR";
    case OpKind::Logistic:
      return "LOGISTIC";
    case OpKind::Relu:
      return "RELU";
    case OpKind::DepthToSpace:
      return "DEPTH_TO_SPACE";
    case OpKind::Concatenation:
      return "CONCATENATION";
  }
  return "?";
}

// An empty shape is a scalar and gives 1. Shapes that come from Reader have at most MAX_ELEMENTS
// elements, so the product does not overflow for them.
std::size_t ModelTensor::element_count() const {
  std::size_t n = 1;
  for (int d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

namespace {

// glibc maps a block of its own for a large allocation and gives it back when freed, but once
// such a block is freed it raises that threshold to the block's size (up to 32 MB) and serves
// every smaller block from its heaps from then on. Opening models frees blocks of megabytes (a
// bundle's bytes, the weights, the converted graphs), after which frames and runtime buffers
// shared the heaps with the small blocks of every thread and held pages that were not used again.
// A fixed threshold keeps blocks of 256 KiB or more apart; the tracking allocates none of that
// size frame by frame (its frame buffers and runtimes' buffers are reused), so it costs no mapping
// per frame.
constexpr int LARGE_BLOCK_BYTES = 256 * 1024;

void keep_large_blocks_apart() {
  static std::once_flag once;
  // Setting the threshold explicitly also turns off glibc's own adjustment of it. It applies to
  // the whole process, so once is enough, and call_once makes concurrent loads wait until it is in
  // place.
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES); });
}

}  // namespace

// Builds the model in a private object and hands it out as const once reading has succeeded; a
// failed read throws and leaves nothing behind. source is a callable that yields the model's bytes
// again. Without one the constants stay held for the model's life. The caller may free bytes after
// the return, as everything needed has been copied.
std::shared_ptr<const TfliteModel> TfliteModel::load_bytes(const std::vector<std::uint8_t>& bytes,
                                                           const std::string& name, Source source) {
  keep_large_blocks_apart();
  std::shared_ptr<TfliteModel> model(new TfliteModel());
  model->name_ = name;
  model->source_ = std::move(source);
  auto constants = std::make_shared<ModelConstants>();
  Reader(bytes, name).read(model->tensors_, *constants, model->ops_, model->inputs_, model->outputs_);
  model->held_ = std::move(constants);
  // The weak pointer lets constants() find the same data after held_ has been dropped, for as long
  // as some caller still has it.
  model->seen_ = model->held_;
  return model;
}

// Tries three places in turn: the copy held here, one still in use by a caller, and then the
// source. The lock is kept during the re-read, so concurrent callers wait and share one copy
// instead of each reading the model again.
std::shared_ptr<const ModelConstants> TfliteModel::constants() const {
  std::lock_guard lock(constants_mu_);
  if (held_) return held_;
  if (auto live = seen_.lock()) return live;
  // Read the source again; what it holds must still be this graph, or the weights would not fit
  // the operators the runtimes were built for.
  std::vector<ModelTensor> tensors;
  std::vector<ModelOp> ops;
  std::vector<int> inputs, outputs;
  auto again = std::make_shared<ModelConstants>();
  // The temporary bytes live until the end of this full expression, which covers read().
  // Constructing the Reader in a statement of its own would leave it with a dangling reference.
  // source_ is set whenever this point is reached, since held_ is dropped only when there is a
  // source.
  Reader(source_(), name_).read(tensors, *again, ops, inputs, outputs);
  // The sizes are compared first, so the loop can index both tensor tables with the same i.
  bool same = tensors.size() == tensors_.size() && ops.size() == ops_.size() && inputs == inputs_ && outputs == outputs_;
  for (std::size_t i = 0; same && i < tensors.size(); ++i) {
    same = tensors[i].shape == tensors_[i].shape && tensors[i].is_constant == tensors_[i].is_constant;
  }
  if (!same) throw ValueError("Model " + name_ + " changed since it was loaded: its file no longer holds the same graph");
  std::shared_ptr<const ModelConstants> out = std::move(again);
  // Only the weak pointer is updated. The copy read again belongs to its callers and is freed with
  // the last of them, while held_ stays empty.
  seen_ = out;
  return out;
}

// Without a source the constants could not be recovered, so the call then does nothing. It gives
// up only this object's share: callers that already have the pointer keep the data alive.
void TfliteModel::release_constants() const {
  std::lock_guard lock(constants_mu_);
  if (source_) held_.reset();
}

std::shared_ptr<const TfliteModel> TfliteModel::load_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Tells a missing file from one that exists but cannot be opened, for example for lack of
    // permission.
    if (!std::filesystem::exists(path)) throw FileNotFoundError("Model file not found: " + path);
    throw OsError("Model file cannot be read: " + path);
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The path doubles as the model's name in messages. The lambda captures it by copy, because the
  // model keeps the lambda beyond this call.
  return load_bytes(bytes, path, [path] {
    std::ifstream again(path, std::ios::binary);
    if (!again) throw OsError("Model file cannot be read again: " + path);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  });
}

// Returns the position within the model's outputs, not the tensor id: with outputs {40, 52}, the
// name of tensor 52 gives 1. If names repeat, the first match wins.
int TfliteModel::output_index(const std::string& tensor_name) const {
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    if (tensors_[outputs_[i]].name == tensor_name) return static_cast<int>(i);
  }
  throw KeyError("Model " + name_ + " has no output named '" + tensor_name + "'");
}

}  // namespace velmora::vision
