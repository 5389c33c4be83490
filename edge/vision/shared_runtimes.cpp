/*
 * Keeps one pool of interpreters per model, output list and thread count, and lends each
 * interpreter to one caller at a time. The pools sit in a table of weak pointers, so a pool ends
 * with its last holder. A lease takes a free interpreter, builds another or waits, and its
 * destructor hands the interpreter back and wakes a waiter. The free list only points to
 * interpreters that the pool owns.
 */
#include "vision/shared_runtimes.h"

#include <map>
#include <string>
#include <tuple>

namespace velmora::vision {
namespace {

using Key = std::tuple<const TfliteModel*, std::vector<std::string>, int>;

}  // namespace

std::shared_ptr<SharedRuntimes> SharedRuntimes::of(std::shared_ptr<const TfliteModel> model,
                                                   InterpreterOptions options, int max_runtimes) {
  if (options.num_threads == 0) options.num_threads = default_thread_count();
  static std::mutex mutex;
  static std::map<Key, std::weak_ptr<SharedRuntimes>> shared;
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = shared.begin(); it != shared.end();) it = it->second.expired() ? shared.erase(it) : std::next(it);
  // A live pool holds its model, so this address cannot be reused by another model while the entry
  // is in use.
  auto& slot = shared[Key{model.get(), options.outputs, options.num_threads}];
  if (auto runtimes = slot.lock()) return runtimes;
  std::shared_ptr<SharedRuntimes> runtimes(new SharedRuntimes(std::move(model), std::move(options), max_runtimes));
  slot = runtimes;
  return runtimes;
}

SharedRuntimes::SharedRuntimes(std::shared_ptr<const TfliteModel> model, InterpreterOptions options, int max_runtimes)
    : model_(std::move(model)),
      options_(std::move(options)),
      max_runtimes_(max_runtimes),
      first_(std::make_unique<Interpreter>(model_, options_)) {
  free_.push_back(first_.get());
}

SharedRuntimes::Lease SharedRuntimes::lease() {
  std::unique_lock<std::mutex> lock(mu_);
  const auto count = [this] { return 1 + static_cast<int>(more_.size()) + building_; };
  // Runtimes under construction count too: with a bound of 2, one built and one being built make a
  // third caller wait.
  returned_.wait(lock, [&] { return !free_.empty() || max_runtimes_ <= 0 || count() < max_runtimes_; });
  if (!free_.empty()) {
    Interpreter* runtime = free_.back();
    free_.pop_back();
    return Lease(this, runtime);
  }
  // All leased, and room for one more: built outside the lock (it takes a while).
  ++building_;
  lock.unlock();
  std::unique_ptr<Interpreter> built;
  try {
    built = std::make_unique<Interpreter>(model_, options_);
  } catch (...) {
    lock.lock();
    --building_;
    returned_.notify_one();
    throw;
  }
  lock.lock();
  --building_;
  Interpreter* runtime = more_.emplace_back(std::move(built)).get();
  return Lease(this, runtime);
}

int SharedRuntimes::built() const {
  std::lock_guard<std::mutex> lock(mu_);
  return 1 + static_cast<int>(more_.size());
}

void SharedRuntimes::give_back(Interpreter* runtime) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(runtime);
  }
  returned_.notify_one();
}

SharedRuntimes::Lease::~Lease() {
  if (owner_) owner_->give_back(runtime_);
}

}  // namespace velmora::vision
