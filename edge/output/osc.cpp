#include "output/osc.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace velmora::output {
namespace {

constexpr std::string_view TIMETAG_IMMEDIATE{"\0\0\0\0\0\0\0\x01", 8};

void put_u32(Bytes& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xFF);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

std::size_t bundle_overhead() { return osc_str("#bundle").size() + TIMETAG_IMMEDIATE.size(); }

}  // namespace

Bytes pad4(Bytes bytes) {
  bytes.append((4 - bytes.size() % 4) % 4, '\0');
  return bytes;
}

Bytes osc_str(std::string_view text) {
  Bytes b(text);
  b += '\0';
  return pad4(std::move(b));
}

Bytes osc_message(std::string_view address, const std::vector<OscArg>& args) {
  std::string tags = ",";
  Bytes payload;
  for (const OscArg& a : args) {
    if (std::holds_alternative<bool>(a)) throw WrongTypeError("pass ints, not bools, to osc_message");
    if (const double* d = std::get_if<double>(&a)) {
      const float f = static_cast<float>(*d);
      if (std::isfinite(*d) && !std::isfinite(f)) {
        throw OscRangeError("float " + std::to_string(*d) + " is too large for a 32-bit OSC float");
      }
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      tags += 'f';
      put_u32(payload, bits);
    } else if (const std::int64_t* i = std::get_if<std::int64_t>(&a)) {
      if (*i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max()) {
        throw OscRangeError("integer " + std::to_string(*i) + " does not fit a 32-bit OSC int");
      }
      tags += 'i';
      put_u32(payload, static_cast<std::uint32_t>(static_cast<std::int32_t>(*i)));
    } else {
      tags += 's';
      payload += osc_str(std::get<std::string>(a));
    }
  }
  return osc_str(address) + osc_str(tags) + payload;
}

Bytes osc_message_f(std::string_view address, double value) { return osc_message(address, {OscArg(value)}); }

Bytes osc_bundle(const std::vector<Bytes>& messages) {
  Bytes out = osc_str("#bundle");
  out += TIMETAG_IMMEDIATE;
  for (const Bytes& m : messages) {
    put_u32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(m.size())));
    out += m;
  }
  return out;
}

std::vector<Bytes> osc_bundles_within_mtu(const std::vector<Bytes>& messages, std::size_t limit) {
  const std::size_t overhead = bundle_overhead();
  std::vector<Bytes> bundles;
  std::vector<Bytes> current;
  std::size_t size = overhead;
  for (const Bytes& m : messages) {
    const std::size_t cost = m.size() + 4;
    if (!current.empty() && size + cost > limit) {
      bundles.push_back(osc_bundle(current));
      current.clear();
      size = overhead;
    }
    current.push_back(m);
    size += cost;
  }
  if (!current.empty()) bundles.push_back(osc_bundle(current));
  return bundles;
}

}  // namespace velmora::output
