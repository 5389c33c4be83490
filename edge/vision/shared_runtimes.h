#pragma once
// Model runtimes shared between the landmarkers that run the same model. XNNPACK packs a
// model's weights into every runtime built from it and gives each runtime working memory of its
// own (a palm detector's is about 30 MB), and this XNNPACK cannot share packed weights between
// runtimes; so the landmarkers of one model (the cursor hand and the two body hands) share the
// runtimes themselves, each landmarker keeping its own tracking state. A runtime serves one
// caller at a time: a caller leases one for writing its input, the invoke and reading its
// outputs, then gives it back. A runtime computes the same outputs for the same input whoever
// leases it, so sharing changes no result.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "vision/interpreter.h"
#include "vision/tflite_model.h"

namespace velmora::vision {

class SharedRuntimes {
 public:
  // The runtimes of `model` for these options, shared with every caller that asks for the same
  // model, outputs and thread count while any holds them (the first caller's `max_runtimes`
  // holds). The first runtime is built here, so a model the runner refuses fails at once.
  // max_runtimes: how many may be built, a caller that finds them all leased waiting for one
  // (1: one runtime, its callers take turns); 0: as many as there are callers at once.
  static std::shared_ptr<SharedRuntimes> of(std::shared_ptr<const TfliteModel> model, InterpreterOptions options,
                                            int max_runtimes);

  SharedRuntimes(const SharedRuntimes&) = delete;
  SharedRuntimes& operator=(const SharedRuntimes&) = delete;

  class Lease {
   public:
    Lease(Lease&& other) noexcept : owner_(other.owner_), runtime_(other.runtime_) { other.owner_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Interpreter& operator*() const { return *runtime_; }
    Interpreter* operator->() const { return runtime_; }

   private:
    friend class SharedRuntimes;
    Lease(SharedRuntimes* owner, Interpreter* runtime) : owner_(owner), runtime_(runtime) {}
    SharedRuntimes* owner_;
    Interpreter* runtime_;
  };

  // A runtime nobody else holds: a free one, else a new one while fewer than the bound exist
  // (built on this thread; throws as the runner does), else the next one given back.
  Lease lease();

  // The first runtime, for the model's shapes and output sizes (never for an invoke: lease).
  const Interpreter& first() const { return *first_; }
  // Runtimes built so far.
  int built() const;

 private:
  SharedRuntimes(std::shared_ptr<const TfliteModel> model, InterpreterOptions options, int max_runtimes);
  void give_back(Interpreter* runtime);

  const std::shared_ptr<const TfliteModel> model_;
  const InterpreterOptions options_;
  const int max_runtimes_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  const std::unique_ptr<Interpreter> first_;          // built with the object, kept for its life
  std::vector<std::unique_ptr<Interpreter>> more_;   // guarded by mu_
  std::vector<Interpreter*> free_;                   // guarded by mu_
  int building_ = 0;                                 // runtimes being built, guarded by mu_
};

}  // namespace velmora::vision
