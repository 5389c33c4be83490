#pragma once
// Fetching a model file of the GPU body backend when it is absent: downloaded into
// "<name>.part", checked, then renamed into place, so a partial, damaged or wrong download never
// carries the final name. A pinned SHA-256 is compared; without one the file is opened as the
// model it must be before it is kept, and its SHA-256 is logged so that the operator can pin it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/errors.h"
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

// How one fetch runs.
struct FetchControl {
  // Ends a wait for another fetch of the same file (the download itself ends through its own
  // stop, which the caller gave `download`): the fetch then throws FetchCancelled.
  std::stop_token stop;
  // A file already there is checked as a download would be (its pinned digest, else opened as
  // the model) and, when it fails, downloaded again in its place: the operator's download,
  // which mends a damaged file. Otherwise a file that is there is used as it is, unchecked.
  bool replace_damaged = false;
};

// A fetch that its stop ended (the download it waited for or ran).
class FetchCancelled : public Error {
 public:
  using Error::Error;
};

// The path, after downloading it when no regular file is there. With nothing pinned the file is
// opened on the CPU through `sessions` and handed to `shape`. Throws when the download fails, the
// digest differs ("... has SHA-256 <got>, expected <pinned>; the file was discarded"), the file
// is not the model ("... is not <kind>: <why>; the file was discarded") or, with nothing pinned,
// there is no runtime to check it with. A file that is there needs no lock (unless it is to be
// checked); two fetches of one file download it once (the second waits, until its stop, for the
// first), fetches of different files never wait for each other.
std::filesystem::path fetch_model(const ModelSource& source, const ModelDownload& download,
                                  gpu::SessionFactory* sessions, const ModelShape& shape, const Logger& log,
                                  const FetchControl& control = {});

// Why the file already at `source.path` is not the model: "it has SHA-256 <got>, expected
// <pinned> (<key>)", or, with nothing pinned, "it is not <kind>: <why>" when it does not open on
// the CPU through `sessions` as `shape` wants; none when it is the model (or, with nothing pinned
// and no `sessions`, cannot be checked).
std::optional<std::string> model_file_damage(const ModelSource& source, gpu::SessionFactory* sessions,
                                             const ModelShape& shape);

// Lower-case, as the digests are compared.
std::string digest_setting(std::string sha256);

}  // namespace velmora::wholebody
