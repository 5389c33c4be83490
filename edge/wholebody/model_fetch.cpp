#include "wholebody/model_fetch.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "core/digest.h"
#include "core/errors.h"
#include "gpu/providers.h"

namespace velmora::wholebody {

namespace {

// The files being fetched, one entry per destination, and the bell their fetches' ends ring.
struct Fetching {
  std::mutex mu;
  std::condition_variable_any ended;
  std::set<std::filesystem::path> paths;
};
Fetching& fetching() {
  static Fetching f;
  return f;
}

// One fetch's hold on its destination: waits while another fetch holds it, until `stop`.
class FileClaim {
 public:
  FileClaim(std::filesystem::path path, const std::stop_token& stop, const std::string& what) : path_(std::move(path)) {
    Fetching& f = fetching();
    std::unique_lock lock(f.mu);
    if (!f.ended.wait(lock, stop, [&] { return f.paths.count(path_) == 0; })) {
      throw FetchCancelled("the fetch of the " + what + " " + path_.filename().string() +
                           " was cancelled while another fetch of it ran");
    }
    f.paths.insert(path_);
  }
  ~FileClaim() {
    Fetching& f = fetching();
    std::lock_guard lock(f.mu);
    f.paths.erase(path_);
    f.ended.notify_all();
  }
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;

 private:
  std::filesystem::path path_;
};

void discard(const std::filesystem::path& part) {
  std::error_code ec;
  std::filesystem::remove(part, ec);
}

// Why `file` does not open as the model `source` names (on the CPU, then handed to `shape`);
// none when it does.
std::optional<std::string> not_the_model(const std::filesystem::path& file, gpu::SessionFactory& sessions,
                                         const ModelShape& shape) {
  try {
    const auto session = sessions.create(file, gpu::device_providers("cpu"));
    if (!session) throw Error("the runtime made no session on it");
    if (shape) shape(*session);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> model_file_damage(const ModelSource& source, gpu::SessionFactory* sessions,
                                             const ModelShape& shape) {
  if (source.sha256.empty() && sessions == nullptr) return std::nullopt;
  if (!source.sha256.empty()) {
    const std::string got = sha256_file_hex(source.path);
    if (got == source.sha256) return std::nullopt;
    return "it has SHA-256 " + got + ", expected " + source.sha256 + " (" + source.sha256_key + ")";
  }
  if (const auto why = not_the_model(source.path, *sessions, shape)) return "it is not " + source.kind + ": " + *why;
  return std::nullopt;
}

std::string digest_setting(std::string sha256) {
  std::transform(sha256.begin(), sha256.end(), sha256.begin(), [](unsigned char c) { return std::tolower(c); });
  return sha256;
}

std::filesystem::path fetch_model(const ModelSource& source, const ModelDownload& download,
                                  gpu::SessionFactory* sessions, const ModelShape& shape, const Logger& log,
                                  const FetchControl& control) {
  const std::filesystem::path& path = source.path;
  const std::string file = path.filename().string();
  std::string saved = source.what;
  if (!saved.empty()) saved[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(saved[0])));
  // A file that is there needs no lock: the body thread's start never waits for a download.
  if (!control.replace_damaged && std::filesystem::is_regular_file(path)) return path;
  const FileClaim claim(path, control.stop, source.what);
  if (std::filesystem::is_regular_file(path)) {
    if (!control.replace_damaged) return path;  // the fetch this one waited for brought it
    // Without a pin or a runtime there is nothing to check the file with: it stays as it is.
    const std::optional<std::string> damage = model_file_damage(source, sessions, shape);
    if (!damage) return path;
    log->warn("The {} {} is damaged ({}); downloading it again", source.what, path.string(), *damage);
  }
  if (!download) throw Error("the " + source.what + " " + file + " is missing and this build cannot download it");
  // Refused before the download when the file could not be checked once it is there.
  if (source.sha256.empty() && sessions == nullptr) {
    throw Error("the " + source.what + " " + file + " cannot be checked: " + source.sha256_key +
                " is empty and there is no inference runtime to open the file with; set the file's SHA-256 there, "
                "or put the file in " + path.parent_path().string());
  }
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::path part = path;
  part += ".part";
  log->info("Downloading the {} {} from {}", source.what, file, source.url);
  try {
    download(source.url, part, source.timeout);
  } catch (const std::exception& e) {
    if (control.stop.stop_requested()) {
      discard(part);
      throw FetchCancelled("the download of the " + source.what + " " + file + " was cancelled");
    }
    throw;
  }
  const std::string got = sha256_file_hex(part);
  if (!source.sha256.empty()) {
    if (got != source.sha256) {
      discard(part);
      throw Error("the downloaded " + source.what + " " + file + " has SHA-256 " +
                  got + ", expected " + source.sha256 + " (" + source.sha256_key + "); the file was discarded");
    }
  } else {
    if (const std::optional<std::string> wrong = not_the_model(part, *sessions, shape)) {
      discard(part);
      throw Error("the downloaded " + source.what + " " + file + " from " + source.url + " is not " + source.kind +
                  ": " + *wrong + "; the file was discarded");
    }
    log->info("{} {} has SHA-256 {}; set {} to it to pin this file", saved, file, got, source.sha256_key);
  }
  // The rename replaces a damaged file in one step: the old one stays until the new one is whole.
  std::filesystem::rename(part, path);
  log->info("{} saved: {} ({:.1f} MB)", saved, path.string(),
            static_cast<double>(std::filesystem::file_size(path)) / 1000000.0);
  return path;
}

}  // namespace velmora::wholebody
