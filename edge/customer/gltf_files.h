#pragma once
// The files a glTF model names beside itself (its external buffers and pictures), so that the
// Design Studio import can bring a model in whole. Reads the one model file and nothing else.
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"

namespace velmora::customer {

// The model is not readable as glTF: a bad binary header, bytes that are not UTF-8, JSON that
// does not parse. The import answers 400 with the text.
class BadModel : public ValueError {
 public:
  using ValueError::ValueError;
};

// The `uri` of every entry of `buffers`, then of `images`, in order, percent-decoded; entries
// without a uri, with "data:" (embedded) or "://" (a web address) left out; duplicates kept; the
// paths neither checked nor normalised. ".glb" (any case) is read as a binary container.
// Throws BadModel as above, WrongTypeError for a document of the wrong shape, OsError when the
// file cannot be read.
std::vector<std::string> gltf_named_files(const std::filesystem::path& model);

// "%XX" escapes decoded to bytes, the result read as UTF-8 with bad sequences as U+FFFD; a "%"
// without two hex digits stays, "+" stays.
std::string percent_decode_uri(const std::string& uri);

}  // namespace velmora::customer
