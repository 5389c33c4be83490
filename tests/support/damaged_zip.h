#pragma once
// A zip file with bytes of one stored member inverted in place: the archive stays well formed
// (its directory, sizes and recorded CRC unchanged) and only the member's content is wrong, as
// after a bad copy or a failing disk.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace velmora::testing {

// Inverts `count` bytes of the stored member `name`, starting `skip` bytes into its content.
inline void invert_zip_member_bytes(const std::filesystem::path& zip, const std::string& name, std::size_t skip,
                                    std::size_t count) {
  std::fstream f(zip, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  // Local file header: signature "PK\3\4", the name's length at 26, the extra field's at 28, the
  // name at 30, then the extra field, then the content.
  for (std::size_t at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 4)) {
    if (at + 30 > bytes.size() || u16(at + 8) != 0) continue;  // method 0: stored
    const std::size_t name_len = u16(at + 26);
    if (bytes.compare(at + 30, name_len, name) != 0) continue;
    const std::size_t content = at + 30 + name_len + u16(at + 28) + skip;
    if (content + count > bytes.size()) break;
    for (std::size_t i = content; i < content + count; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    f.seekp(0);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return;
  }
  throw std::runtime_error("no stored member " + name + " in " + zip.string());
}

}  // namespace velmora::testing
