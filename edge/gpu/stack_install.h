#pragma once
// The GPU runtime stack's download: the pinned packages (the whole-body model runner, ONNX
// Runtime's GPU build, NVIDIA's CUDA, cuDNN and TensorRT libraries), looked up as zip archives
// on the public package index or NVIDIA's listing, checked against their published SHA-256
// digests and unpacked into the stack folder. A full install assembles the stack in the sibling
// folder "<stack>.partial" and moves it into place only when complete, so a half stack is never
// taken for a whole one; an add fetches packages pinned later straight into a complete stack.
// Every operation blocks and runs on the download thread; network failures arrive as
// platform::HttpError (an OsError), everything else with a message the operator can read.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "platform/http_client.h"

namespace velmora::gpu {

// The stack folder or its partial sibling could not be renamed (something holds it open); the
// message tells the operator what to do and that nothing downloaded is lost.
class StackFolderBusyError : public Error {
 public:
  using Error::Error;
};

struct PinnedPackage {
  std::string name;
  std::string version;
  // The pin text "name==version".
  std::string pin() const { return name + "==" + version; }
  bool operator==(const PinnedPackage&) const = default;
};

// The eleven pinned packages in install order.
const std::vector<PinnedPackage>& pinned_packages();

// Packages looked up on NVIDIA's listing instead of the public index.
bool from_nvidia(const std::string& name);

inline constexpr const char* STAMP = "installed.json";
inline constexpr const char* DONE = "downloaded.json";

// Where the archives come from and how the right one is told apart. The base addresses are
// settings (each ends in "/"); the tags follow the public index's naming of wheel archives for
// the runtime whose libraries the stack carries and for this platform.
struct StackSources {
  std::string package_index = "https://pypi.org/pypi/";  // + "{name}/{version}/json"
  std::string nvidia_index = "https://pypi.nvidia.com/";  // + "{name}/"
  std::string runtime_tag = "cp311";
  std::string universal_tag = "py3-none-any";
  std::string runtime_family_tag = "cp3";
  std::string archive_type = "bdist_wheel";
  std::string archive_extension = ".whl";
#ifdef _WIN32
  std::string platform_tag = "win_amd64";
#else
  std::string platform_tag = "x86_64";
#endif
};

// The sources with the base addresses a settings mapping names ("package_index",
// "nvidia_index"; each optional, the defaults otherwise). Throws ValueError for an address that
// is not http(s) or does not end in "/" (the lookups append the package's path to it).
StackSources stack_sources_from(const Json& settings);

// One archive as a source publishes it.
struct ArchiveInfo {
  std::string url;
  std::string filename;
  std::int64_t size = 0;                // 0 when the source gives none
  std::optional<std::string> sha256;    // 64 hex digits, none when the source gives none
};

// (label, index from 1, total): the package about to be fetched ("name version") or skipped
// ("name (already downloaded)").
using InstallProgress = std::function<void(const std::string& label, int index, int total)>;

class StackInstaller {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // `sleep` is the wait between attempts of the final move (the real sleep when not given).
  StackInstaller(StackSources sources, platform::HttpClient http, Sleep sleep = {});

  // The archive of one pinned package: from NVIDIA's listing for its packages, else from the
  // public index (a runtime-specific archive for this platform first, else the last
  // runtime-independent one). Throws ValueError when there is none, HttpError on the network.
  ArchiveInfo archive_url(const std::string& name, const std::string& version) const;
  ArchiveInfo nvidia_archive_url(const std::string& name, const std::string& version) const;

  // Sum of the archive sizes of `packages` (all pinned packages when not given); one lookup each.
  std::int64_t total_bytes(const std::optional<std::vector<PinnedPackage>>& packages = std::nullopt) const;

  // The pinned packages the stamp in `target` lacks, in install order; empty without a stamp.
  std::vector<PinnedPackage> missing_packages(const std::filesystem::path& target) const;
  // Whether the stamp in `target` lists every pinned package.
  bool is_installed(const std::filesystem::path& target) const;
  // The pin texts recorded in the partial folder's record (empty without one).
  std::set<std::string> done_set(const std::filesystem::path& partial) const;

  // Full, resumable install into `target` (returns only once `target` is complete). A stop
  // request ends the archive download under way (HttpError, cancelled); what is unpacked stays.
  void install(const std::filesystem::path& target, const InstallProgress& progress = {},
               std::stop_token stop = {}) const;
  // Fetches the packages the stamp of the complete stack `target` lacks, in place.
  void add_missing(const std::filesystem::path& target, const InstallProgress& progress = {},
                   std::stop_token stop = {}) const;

  const StackSources& sources() const { return sources_; }

 private:
  // Looks up, downloads, checks and unpacks one package into `dest`; the archive is stored
  // there under its own file name (plus ".part" for an add) and deleted once unpacked.
  void fetch(const PinnedPackage& pkg, int index, int total, const std::filesystem::path& dest, bool add,
             const InstallProgress& progress, const std::stop_token& stop) const;
  void write_stamp(const std::filesystem::path& folder, const std::vector<std::string>& packages) const;

  StackSources sources_;
  platform::HttpClient http_;
  Sleep sleep_;
};

// The largest archive a download takes when its source publishes no size (the largest pinned
// archive is well under 2 GB).
inline constexpr std::int64_t MAX_ARCHIVE_BYTES = 4LL << 30;

// What an archive may unpack to: all its members together, and each member against its
// compressed size (members above `ratio_floor` only, so that a small file of one repeated byte
// stays fine). The pinned archives unpack to a few GB at most, at ratios under 10.
struct ZipLimits {
  std::int64_t max_total_bytes = 8LL << 30;
  double max_ratio = 200;
  std::int64_t ratio_floor = 1 << 20;
};

// Extracts every member of the zip archive `archive` into `dest` at its relative path. Member
// names are confined to `dest`: separators at the start, a drive letter and every ".." part
// are dropped, and a member whose path would still lead outside `dest` (through a link already
// in it) is refused. Archives holding symbolic links or passing `limits` are refused before
// anything is written (and no member is written beyond its stated size). Throws ValueError for
// an archive that is not a valid zip file or is refused, OsError when a file cannot be written.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                 const ZipLimits& limits = {});

// The text of the stamp and of the record, exactly as they are written.
std::string stamp_text(const std::vector<std::string>& packages, const std::string& runtime_tag,
                       const std::string& platform_tag);
std::string record_text(const std::set<std::string>& pins);

}  // namespace velmora::gpu
