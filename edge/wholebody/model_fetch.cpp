#include "wholebody/model_fetch.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/digest.h"
#include "core/errors.h"
#include "gpu/providers.h"

namespace velmora::wholebody {

namespace {
std::mutex& fetch_mutex() {
  static std::mutex m;
  return m;
}

void discard(const std::filesystem::path& part) {
  std::error_code ec;
  std::filesystem::remove(part, ec);
}
}  // namespace

std::string digest_setting(std::string sha256) {
  std::transform(sha256.begin(), sha256.end(), sha256.begin(), [](unsigned char c) { return std::tolower(c); });
  return sha256;
}

std::filesystem::path fetch_model(const ModelSource& source, const ModelDownload& download,
                                  gpu::SessionFactory* sessions, const ModelShape& shape, const Logger& log) {
  const std::lock_guard lock(fetch_mutex());
  const std::filesystem::path& path = source.path;
  const std::string file = path.filename().string();
  std::string saved = source.what;
  if (!saved.empty()) saved[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(saved[0])));
  if (std::filesystem::is_regular_file(path)) return path;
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
  download(source.url, part, source.timeout);
  const std::string got = sha256_file_hex(part);
  if (!source.sha256.empty()) {
    if (got != source.sha256) {
      discard(part);
      throw Error("the downloaded " + source.what + " " + file + " has SHA-256 " +
                  got + ", expected " + source.sha256 + " (" + source.sha256_key + "); the file was discarded");
    }
  } else {
    try {
      const auto session = sessions->create(part, gpu::device_providers("cpu"));
      if (!session) throw Error("the runtime made no session on it");
      if (shape) shape(*session);
    } catch (const std::exception& e) {
      discard(part);
      throw Error("the downloaded " + source.what + " " + file + " from " +
                  source.url + " is not " + source.kind + ": " + e.what() + "; the file was discarded");
    }
    log->info("{} {} has SHA-256 {}; set {} to it to pin this file", saved, file, got, source.sha256_key);
  }
  std::filesystem::rename(part, path);
  log->info("{} saved: {} ({:.1f} MB)", saved, path.string(),
            static_cast<double>(std::filesystem::file_size(path)) / 1000000.0);
  return path;
}

}  // namespace velmora::wholebody
