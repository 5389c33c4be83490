#pragma once
// How a long-lived unit reads operator settings live: it keeps a source of the configuration's
// current merged mapping and asks it on every use, so a dashboard change applies at the next
// read without a restart. The configuration store's raw() serves (each call gives the newest
// immutable snapshot); tests pass a lambda over their own mapping.
#include <functional>
#include <memory>

#include "core/json.h"

namespace velmora {

using RawConfigSource = std::function<std::shared_ptr<const Json>()>;

}  // namespace velmora
