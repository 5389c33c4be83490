#pragma once
// Small ONNX models written as protobuf bytes at test time (no ONNX tooling needed): a graph of
// elementwise operators on float tensors of one fixed shape.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing {

class Proto {
 public:
  Proto& varint(int field, std::uint64_t v) {
    key(field, 0);
    put_varint(v);
    return *this;
  }
  Proto& bytes(int field, const std::string& b) {
    key(field, 2);
    put_varint(b.size());
    out_ += b;
    return *this;
  }
  Proto& msg(int field, const Proto& m) { return bytes(field, m.out_); }
  const std::string& str() const { return out_; }

 private:
  void key(int field, int wire) { put_varint((static_cast<std::uint64_t>(field) << 3) | static_cast<unsigned>(wire)); }
  void put_varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  std::string out_;
};

struct OnnxNode {
  std::string op;
  std::vector<std::string> inputs;
  std::string output;
};

// A model whose graph inputs and outputs are float tensors of `shape`.
inline std::string onnx_model(const std::vector<OnnxNode>& nodes, const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs, const std::vector<std::int64_t>& shape) {
  auto value_info = [&](const std::string& name) {
    Proto dims;
    for (auto d : shape) dims.msg(1, Proto().varint(1, static_cast<std::uint64_t>(d)));
    Proto tensor;
    tensor.varint(1, 1).msg(2, dims);  // elem_type FLOAT, shape
    return Proto().bytes(1, name).msg(2, Proto().msg(1, tensor));
  };
  Proto graph;
  int i = 0;
  for (const auto& n : nodes) {
    Proto node;
    for (const auto& in : n.inputs) node.bytes(1, in);
    node.bytes(2, n.output).bytes(3, "n" + std::to_string(i++)).bytes(4, n.op);
    graph.msg(1, node);
  }
  graph.bytes(2, "test");
  for (const auto& in : inputs) graph.msg(11, value_info(in));
  for (const auto& out : outputs) graph.msg(12, value_info(out));
  Proto model;
  model.varint(1, 8).msg(7, graph).msg(8, Proto().varint(2, 13));  // IR 8, opset 13
  return model.str();
}

}  // namespace velmora::testing
