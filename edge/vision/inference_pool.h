#pragma once
// The process's one pool of inference threads, behind XNNPACK's thread-pool calls.
//
// XNNPACK runs every operator of a model through the pthreadpool calls
// (pthreadpool_parallelize_*). The library's own pool lets its workers spin between operators,
// and a model is about a hundred operators: with several models running side by side the spin
// took most of the machine. This file defines those calls itself (inference_pool.cpp), so
// every runtime of the process uses this pool instead:
//   - a call with no pool, or a pool of one thread, runs on the calling thread, as before;
//   - a pool's workers sleep on a condition variable between operators; an operator of enough
//     tiles wakes one, and a worker that finds work enough for another wakes the next (so an
//     operator the caller finishes alone wakes nobody more); small operators run on the
//     caller alone;
//   - the calling thread always works on its own operator too, and waits (a brief spin, then
//     asleep) only for tiles still running on a worker;
//   - several threads may call into one pool at once: each operator is a job of its own, the
//     workers help the oldest, and no caller waits for another caller's operator.
// The calls keep the library's contract: the same tiles, each exactly once, and denormals
// flushed while a tile runs when the call asks so.
#include <cstddef>
#include <memory>

struct pthreadpool;

namespace velmora::vision {

// Whether XNNPACK's thread-pool calls reach the definitions of this file (they do when the
// program's own symbols come first, as they do in every program linked with edge/vision).
// When they do not, pools must not be handed to XNNPACK: the library would treat them as its
// own.
bool inference_pool_in_use();

// The shared pool for a runtime that asks for `threads` threads: made by the first such
// runtime with min(threads, the machine's cores) threads (the caller counts as one), kept while
// any runtime holds it. Null when one thread is asked for, or when the pool is not in use.
std::shared_ptr<pthreadpool> shared_inference_pool(int threads);

}  // namespace velmora::vision
