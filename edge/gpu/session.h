#pragma once
// The inference runtime as the whole-body backend and the matting model use it: one session on
// one model file, built on an ordered provider chain, run with named tensors. The real session
// sits on ONNX Runtime where the build has it; tests use sessions of their own that return
// synthetic tensors, so every decode path runs without a GPU or a runtime library.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.h"

namespace velmora::gpu {

// A failure inside the inference runtime (a model that does not load, a run that fails), with
// the runtime's own message.
class RuntimeError : public Error {
 public:
  using Error::Error;
};

// One provider of a chain: ONNX Runtime's name ("TensorrtExecutionProvider",
// "CUDAExecutionProvider", "CPUExecutionProvider") and its options in insertion order.
struct ProviderEntry {
  std::string name;
  std::vector<std::pair<std::string, std::string>> options;
  bool operator==(const ProviderEntry&) const = default;
};
using ProviderChain = std::vector<ProviderEntry>;

// One IEEE half-precision value, as its 16 bits (models stored in half precision take and
// give these; the host converts them to and from float).
struct Half {
  std::uint16_t bits = 0;
  bool operator==(const Half&) const = default;
};

static_assert(sizeof(Half) == 2, "a tensor of Half is a tensor of 16-bit values");

// The element types a model's tensors can have here; `Other` for any type this program does not
// feed or read.
enum class ElementType { Float32, Float16, Int64, UInt8, Other };

// A dense tensor in host memory, row-major. Only the element types the models use.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::variant<std::vector<float>, std::vector<std::int64_t>, std::vector<std::uint8_t>, std::vector<Half>> data;

  std::int64_t element_count() const {
    std::int64_t n = 1;
    for (std::int64_t d : shape) n *= d;
    return n;
  }
  const std::vector<float>& floats() const { return std::get<std::vector<float>>(data); }
  std::vector<float>& floats() { return std::get<std::vector<float>>(data); }
};

using NamedTensors = std::map<std::string, Tensor>;

class InferenceSession {
 public:
  virtual ~InferenceSession() = default;
  virtual std::vector<std::string> input_names() const = 0;
  virtual std::vector<std::string> output_names() const = 0;
  // The element type of each input, in input_names() order; empty when the session cannot tell
  // (every input is then taken as Float32).
  virtual std::vector<ElementType> input_types() const { return {}; }
  // The providers the session really runs on, best first (after the runtime's own fallback).
  virtual std::vector<std::string> providers() const = 0;
  // Runs the model on `inputs` and answers the outputs named in `outputs` (all when empty).
  // Throws `RuntimeError` with the runtime's message when the run fails.
  virtual NamedTensors run(const NamedTensors& inputs, const std::vector<std::string>& outputs = {}) = 0;
};

// Makes sessions; the one seam the backends are handed, so tests pass a factory of fakes.
class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  virtual std::unique_ptr<InferenceSession> create(const std::filesystem::path& model, const ProviderChain& chain) = 0;
};

}  // namespace velmora::gpu
