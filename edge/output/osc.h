#pragma once
// Open Sound Control 1.0 encoding, the subset both output streams send: float32 ('f'), int32
// ('i') and string ('s') arguments, bundles with the "immediately" time tag holding messages
// only. Big-endian numbers, every element padded to a multiple of 4 bytes. Pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.h"

namespace velmora::output {

// Largest UDP payload that crosses a 1500-byte Ethernet path unfragmented (1500 - 20 - 8).
inline constexpr std::size_t MTU_SAFE_BYTES = 1472;

using Bytes = std::string;

// One argument. A bool is representable only so that it can be refused: flags go as 1.0/0.0.
using OscArg = std::variant<double, std::int64_t, std::string, bool>;

// A number that does not fit its OSC type (an int beyond int32, a finite float beyond float32).
class OscRangeError : public ValueError {
 public:
  using ValueError::ValueError;
};

// One message; throws WrongTypeError for a bool argument, OscRangeError for out-of-range numbers.
Bytes osc_message(std::string_view address, const std::vector<OscArg>& args = {});
// Convenience for the common one-float message.
Bytes osc_message_f(std::string_view address, double value);

// One bundle of already encoded messages, in order.
Bytes osc_bundle(const std::vector<Bytes>& messages);

// As few bundles as hold every message in order, each at most `limit` bytes unless a single
// message is larger (then it goes alone). No messages: no bundles.
std::vector<Bytes> osc_bundles_within_mtu(const std::vector<Bytes>& messages, std::size_t limit = MTU_SAFE_BYTES);

// The OSC-string of a text (bytes, one NUL, padding) and 4-byte padding of bytes.
Bytes osc_str(std::string_view text);
Bytes pad4(Bytes bytes);

}  // namespace velmora::output
