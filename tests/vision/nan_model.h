#pragma once
// Model bundles whose weights are not numbers, made from the real ones: a copy of a ".task"
// bundle with one member's weights set to NaN, which loads like the real one and makes a model
// give NaN where it gave numbers. Every float weight (the score is NaN too), or only the bias of
// the layer that makes one output (its points are NaN, its score is a number).
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "vision/tflite_schema_generated.h"

namespace velmora::vision::testing {

// The members of a zip file, by name.
inline std::map<std::string, std::vector<std::uint8_t>> read_zip(const std::filesystem::path& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) throw std::runtime_error("cannot open " + path.string());
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::vector<std::uint8_t> bytes(st.size);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f || zip_fread(f, bytes.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
      throw std::runtime_error("cannot read " + std::string(st.name) + " of " + path.string());
    }
    zip_fclose(f);
    out[st.name] = std::move(bytes);
  }
  zip_discard(z);
  return out;
}

inline void write_zip(const std::filesystem::path& path, const std::map<std::string, std::vector<std::uint8_t>>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("cannot write " + path.string());
  for (const auto& [name, bytes] : members) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) throw std::runtime_error("cannot add " + name);
  }
  if (zip_close(z) != 0) throw std::runtime_error("cannot write " + path.string());
}

// Sets a constant tensor's data to NaN in place (float32 or float16).
inline void set_nan(const tfl::Model& model, const tfl::Tensor& tensor) {
  const auto* buffer = model.buffers()->Get(tensor.buffer());
  if (!buffer->data() || buffer->data()->size() == 0) throw std::logic_error("the tensor holds no constant data");
  auto* data = const_cast<std::uint8_t*>(buffer->data()->Data());
  const std::size_t size = buffer->data()->size();
  if (tensor.type() == tfl::TensorType_FLOAT32) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = 0; i + 4 <= size; i += 4) std::memcpy(data + i, &nan, 4);
  } else if (tensor.type() == tfl::TensorType_FLOAT16) {
    const std::uint16_t nan = 0x7E00;
    for (std::size_t i = 0; i + 2 <= size; i += 2) std::memcpy(data + i, &nan, 2);
  }
}

// Which weights become NaN.
enum class NanWeights {
  All,         // every float constant of the model
  OutputBias,  // the bias of the convolution or dense layer behind the named output
};

// The model's bytes with NaN weights (edited in place). `output`: the output tensor's name, for
// OutputBias.
inline void make_nan(std::vector<std::uint8_t>& bytes, NanWeights which, const std::string& output = {}) {
  const tfl::Model& model = *tfl::GetModel(bytes.data());
  const tfl::SubGraph& graph = *model.subgraphs()->Get(0);
  const auto& tensors = *graph.tensors();
  if (which == NanWeights::All) {
    for (const tfl::Tensor* t : tensors) {
      const auto* buffer = model.buffers()->Get(t->buffer());
      const bool is_float = t->type() == tfl::TensorType_FLOAT32 || t->type() == tfl::TensorType_FLOAT16;
      if (is_float && buffer->data() && buffer->data()->size() > 0) set_nan(model, *t);
    }
    return;
  }
  const auto producer = [&](int tensor) -> const tfl::Operator* {
    for (const tfl::Operator* op : *graph.operators()) {
      for (int out : *op->outputs())
        if (out == tensor) return op;
    }
    return nullptr;
  };
  const auto code = [&](const tfl::Operator& op) {
    const tfl::OperatorCode& c = *model.operator_codes()->Get(op.opcode_index());
    return std::max<int>(c.deprecated_builtin_code(), c.builtin_code());
  };
  constexpr int CONV_2D = 3, DEQUANTIZE = 6, FULLY_CONNECTED = 9, RESHAPE = 22;
  int tensor = -1;
  for (int out : *graph.outputs())
    if (tensors.Get(out)->name()->str() == output) tensor = out;
  if (tensor < 0) throw std::logic_error("the model has no output " + output);
  const tfl::Operator* op = producer(tensor);
  while (op && code(*op) == RESHAPE) op = producer(op->inputs()->Get(0));
  if (!op || (code(*op) != CONV_2D && code(*op) != FULLY_CONNECTED) || op->inputs()->size() < 3) {
    throw std::logic_error("no convolution or dense layer with a bias makes " + output);
  }
  int bias = op->inputs()->Get(2);
  if (const tfl::Operator* dq = producer(bias); dq && code(*dq) == DEQUANTIZE) bias = dq->inputs()->Get(0);
  set_nan(model, *tensors.Get(bias));
}

// A copy of the bundle at `bundle` in `folder` (same file name), its member `member` with NaN
// weights; the copy's path.
inline std::filesystem::path nan_bundle(const std::filesystem::path& bundle, const std::string& member,
                                        const std::filesystem::path& folder, NanWeights which,
                                        const std::string& output = {}) {
  auto members = read_zip(bundle);
  if (!members.count(member)) throw std::logic_error(bundle.string() + " has no member " + member);
  make_nan(members[member], which, output);
  std::filesystem::create_directories(folder);
  const std::filesystem::path out = folder / bundle.filename();
  write_zip(out, members);
  return out;
}

}  // namespace velmora::vision::testing
