#pragma once
// Fetching a model file of the GPU body backend when it is absent: downloaded into
// "<name>.part", checked, then renamed into place, so a partial, damaged or wrong download never
// carries the final name. A pinned SHA-256 is compared; without one the file is opened as the
// model it must be before it is kept, and its SHA-256 is logged so that the operator can pin it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/logging.h"
#include "gpu/session.h"

namespace velmora::wholebody {

// Fetches `url` into `dest` (written from its beginning), giving up when the connection or a
// read stalls past `timeout`; throws with the reason when the download does not complete. The
// program's HTTP client stands behind it.
using ModelDownload =
    std::function<void(const std::string& url, const std::filesystem::path& dest, std::chrono::seconds timeout)>;

// Throws, saying what is wrong, unless the session opened on a downloaded file is the model
// that file must hold.
using ModelShape = std::function<void(const gpu::InferenceSession&)>;

struct ModelSource {
  std::string what;  // "matting model": how the messages name it
  std::string kind;  // "a Robust Video Matting model": what a file that is not the model is not
  std::filesystem::path path;
  std::string url;
  std::string sha256;      // lower-case hex digits; empty: nothing pinned
  std::string sha256_key;  // the setting that pins it ("rtmw.matte.model_sha256")
  std::chrono::seconds timeout{120};
};

// The path, after downloading it when no regular file is there. With nothing pinned the file is
// opened on the CPU through `sessions` and handed to `shape`. Throws when the download fails, the
// digest differs ("... has SHA-256 <got>, expected <pinned>; the file was discarded"), the file
// is not the model ("... is not <kind>: <why>; the file was discarded") or, with nothing pinned,
// there is no runtime to check it with. One process-wide lock keeps two fetches apart.
std::filesystem::path fetch_model(const ModelSource& source, const ModelDownload& download,
                                  gpu::SessionFactory* sessions, const ModelShape& shape, const Logger& log);

// Lower-case, as the digests are compared.
std::string digest_setting(std::string sha256);

}  // namespace velmora::wholebody
