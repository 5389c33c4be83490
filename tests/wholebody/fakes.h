#pragma once
// Stand-ins of the whole-body tests: an inference session that answers synthetic tensors and
// records what it was given, its factory, and a matting model whose calls can be held.
#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "gpu/session.h"
#include "wholebody/rvm_matte.h"

namespace velmora::wholebody::testing {

// A session whose run is `answer` (inputs → outputs); every run's inputs are kept.
class FakeSession : public gpu::InferenceSession {
 public:
  using Answer = std::function<gpu::NamedTensors(const gpu::NamedTensors&, int run)>;
  FakeSession(std::vector<std::string> inputs, std::vector<std::string> outputs, std::vector<std::string> providers,
              Answer answer)
      : inputs_(std::move(inputs)), outputs_(std::move(outputs)), providers_(std::move(providers)), answer_(std::move(answer)) {}
  std::vector<std::string> input_names() const override { return inputs_; }
  std::vector<std::string> output_names() const override { return outputs_; }
  std::vector<gpu::ElementType> input_types() const override { return types; }
  std::vector<std::string> providers() const override { return providers_; }
  gpu::NamedTensors run(const gpu::NamedTensors& in, const std::vector<std::string>&) override {
    runs.push_back(in);
    return answer_(in, static_cast<int>(runs.size()));
  }
  std::vector<gpu::NamedTensors> runs;
  std::vector<gpu::ElementType> types;  // the inputs' element types (none given: float)

 private:
  std::vector<std::string> inputs_, outputs_, providers_;
  Answer answer_;
};

// Hands out the sessions `make` builds, keeping a pointer to each and the chains asked for.
class FakeFactory : public gpu::SessionFactory {
 public:
  using Make = std::function<std::unique_ptr<FakeSession>(const std::filesystem::path&, const gpu::ProviderChain&)>;
  explicit FakeFactory(Make make) : make_(std::move(make)) {}
  std::unique_ptr<gpu::InferenceSession> create(const std::filesystem::path& model, const gpu::ProviderChain& chain) override {
    auto s = make_(model, chain);
    made.push_back(s.get());
    chains.push_back(chain);
    models.push_back(model);
    return s;
  }
  std::vector<FakeSession*> made;
  std::vector<gpu::ProviderChain> chains;
  std::vector<std::filesystem::path> models;

 private:
  Make make_;
};

inline gpu::Tensor float_tensor(std::vector<std::int64_t> shape, float fill) {
  gpu::Tensor t;
  t.shape = std::move(shape);
  t.data = std::vector<float>(static_cast<std::size_t>(t.element_count()), fill);
  return t;
}

// A matting model that answers a constant alpha at the frame's size, counts its calls, can
// hold a call until released, and can be told to fail.
class HeldMatte : public MatteModel {
 public:
  bool ready() const override { return true; }
  std::optional<cv::Mat> matte(const cv::Mat& frame) override {
    std::unique_lock lock(mu_);
    ++calls;
    inside = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold; });
    inside = false;
    if (fail) return std::nullopt;
    return cv::Mat(frame.rows, frame.cols, CV_32FC1, cv::Scalar(0.5));
  }
  void reset() override {
    const std::lock_guard lock(mu_);
    ++resets;
  }
  void close() override {
    const std::lock_guard lock(mu_);
    closed = true;
  }
  // Holds the next calls until release().
  void hold_calls() {
    const std::lock_guard lock(mu_);
    hold = true;
  }
  void release() {
    {
      const std::lock_guard lock(mu_);
      hold = false;
    }
    cv_.notify_all();
  }
  bool wait_inside(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return inside; });
  }
  int calls_now() {
    const std::lock_guard lock(mu_);
    return calls;
  }
  int resets_now() {
    const std::lock_guard lock(mu_);
    return resets;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int calls = 0, resets = 0;
  bool hold = false, inside = false, fail = false, closed = false;
};

// Waits for `done` with a generous deadline, polling.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace velmora::wholebody::testing
