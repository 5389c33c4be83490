#pragma once
// A model session for the GPU tests that runs nothing and reports the providers it was given:
// what the session checks and the engine-build verdict look at.
#include <string>
#include <utility>
#include <vector>

#include "gpu/session.h"

namespace velmora::testing {

class FixedSession : public gpu::InferenceSession {
 public:
  explicit FixedSession(std::vector<std::string> p) : providers_(std::move(p)) {}
  std::vector<std::string> input_names() const override { return {}; }
  std::vector<std::string> output_names() const override { return {}; }
  std::vector<std::string> providers() const override { return providers_; }
  gpu::NamedTensors run(const gpu::NamedTensors&, const std::vector<std::string>&) override { return {}; }

 private:
  std::vector<std::string> providers_;
};

}  // namespace velmora::testing
