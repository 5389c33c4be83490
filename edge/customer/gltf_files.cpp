/*
 * Turns a glTF model, text or binary, into the list of side files it refers to. The JSON text is
 * taken from the whole file or from the container's first chunk, checked as UTF-8, then parsed and
 * walked. Unreadable content ends as BadModel, which the import catches, while a wrong JSON shape
 * ends as WrongTypeError, which passes that handler by.
 */
#include "customer/gltf_files.h"

#include <cstdint>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/text.h"
#include "customer/customer_files.h"
#include "server/web_app.h"

namespace velmora::customer {
namespace {

Json parse_model(const std::string& text) {
  try {
    return parse_json(text);
  } catch (const ValueError& e) {
    throw BadModel(e.what());
  }
}

}  // namespace

std::string percent_decode_uri(const std::string& uri) {
  return utf8_with_replacements(server::lenient_pct_decode(uri, /*plus_as_space=*/false));
}

std::vector<std::string> gltf_named_files(const std::filesystem::path& model) {
  const std::string bytes = read_file_bytes(model);
  const std::string name = model.filename().string();
  Json doc;
  if (ascii_lower(model.extension().string()) == ".glb") {
    // The size test must come before the compare at 16, which throws std::out_of_range on a
    // shorter string.
    if (bytes.compare(0, 4, "glTF") != 0 || bytes.size() < 20 || bytes.compare(16, 4, "JSON") != 0) {
      throw BadModel(name + " is not a binary glTF (no glTF header and JSON chunk)");
    }
    // Without the unsigned char step, a byte of 0x80 or more could sign-extend and spoil the
    // higher bits.
    const auto u = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    // The chunk length is little-endian: bytes 2C 01 00 00 give 0x2C + 0x100 = 300.
    const std::uint32_t n = u(12) | (u(13) << 8) | (u(14) << 16) | (u(15) << 24);
    // substr clamps a length that runs past the end of the file.
    std::string text = bytes.substr(20, n);
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // the container allows a byte-order mark
    if (!is_utf8(text)) throw BadModel("the JSON chunk is not UTF-8 text");
    doc = parse_model(text);
  } else {
    if (!is_utf8(bytes)) throw BadModel("the file is not UTF-8 text");
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) throw BadModel("Unexpected UTF-8 BOM: the model must be saved without one");
    doc = parse_model(bytes);
  }
  if (!doc.is_object()) throw WrongTypeError(name + ": a glTF model is a JSON object");
  std::vector<std::string> out;
  for (const char* member : {"buffers", "images"}) {
    if (!doc.contains(member) || !settings::json_truthy(doc[member])) continue;
    const Json& list = doc[member];
    if (!list.is_array()) throw WrongTypeError(name + ": " + member + " must be an array");
    for (const Json& entry : list) {
      if (!entry.is_object()) throw WrongTypeError(name + ": each entry of " + member + " must be an object");
      if (!entry.contains("uri") || !settings::json_truthy(entry["uri"])) continue;
      if (!entry["uri"].is_string()) throw WrongTypeError(name + ": a uri in " + member + " must be a text");
      const std::string uri = entry["uri"].get<std::string>();
      // Tested before decoding, so an escaped "%3A//" does not count as an address.
      if (uri.rfind("data:", 0) == 0 || uri.find("://") != std::string::npos) continue;
      out.push_back(percent_decode_uri(uri));
    }
  }
  return out;
}

}  // namespace velmora::customer
