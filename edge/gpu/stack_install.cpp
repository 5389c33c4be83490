/*
 * Turns the list of pinned packages into an unpacked stack folder. Both installs go through
 * `fetch`, which looks an archive up, downloads it, compares its digest and only then hands it to
 * `extract_zip`. What has been achieved is kept in two JSON files of pin texts: the record in the
 * partial folder, written after each package so a later run can resume, and the stamp, which
 * `is_installed` and `missing_packages` read. Each is written only after the files it vouches for
 * are unpacked, so an interruption costs a repeated download and not a wrong claim. The
 * installer's own members stay unchanged after construction; progress lives on disk.
 */
#include "gpu/stack_install.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "core/atomic_file.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/logging.h"

namespace velmora::gpu {
namespace fs = std::filesystem;

namespace {

// The logger is made at the first call and kept, so nothing here depends on logging being ready
// during static initialisation.
Logger log() {
  static Logger l = get_logger("edge.rtmw_install");
  return l;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The record and the stamp: a missing file is empty, anything else must parse.
std::optional<Json> read_json_file(const fs::path& path) {
  // With an error code, a failed existence check does not throw: it answers false, so a path that
  // cannot be examined counts as a missing file.
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  const std::string text = read_file_bytes(path);
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw ValueError(path.string() + " is not valid JSON (" + e.what() + "); delete it and download again");
  }
}

// Anything of the wrong shape (no object, no "packages" array, entries that are not strings) is
// passed over, not reported. A stamp that parses but has no usable list therefore reads as a stack
// with no packages in it.
std::vector<std::string> stamp_packages(const Json& stamp) {
  std::vector<std::string> out;
  if (!stamp.is_object()) return out;
  const auto it = stamp.find("packages");
  if (it == stamp.end() || !it->is_array()) return out;
  for (const auto& p : *it)
    if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

// The version field of a wheel-style archive name: "name-version-...". Exact comparison keeps
// "10.16.1.1" from taking the archive of "10.16.1.11".
std::string archive_version(const std::string& filename) {
  // Relies on wheel names writing hyphens inside the package name as underscores, so that the
  // first '-' ends the name. "a_b-1.2-py3.whl" gives "1.2"; without a second '-' the rest of the
  // name is taken, and without any the result is empty, which equals no pinned version.
  const auto first = filename.find('-');
  if (first == std::string::npos) return {};
  const auto second = filename.find('-', first + 1);
  return filename.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// 64 hex digits are the 32 bytes of a SHA-256 digest; either letter case passes, so comparisons
// must fold case.
bool is_hex_digest(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// A member name as a relative path inside the destination: separators normalised, a drive
// letter, empty, "." and ".." parts dropped.
fs::path confined_member(const std::string& name) {
  // ".." is dropped, not resolved: "C:\a\..\b.dll" becomes "a/b.dll", not "b.dll". A name made
  // only of dropped parts, such as "../", gives an empty path, which the caller skips.
  std::string n = name;
  std::replace(n.begin(), n.end(), '\\', '/');
  fs::path out;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= n.size()) {
    const auto slash = n.find('/', pos);
    std::string part = n.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    // Past the last separator `pos` goes to size + 1, which ends the loop; a trailing '/' leaves
    // `pos` at size and yields one more empty part, which is dropped.
    pos = slash == std::string::npos ? n.size() + 1 : slash + 1;
    if (first && part.size() == 2 && std::isalpha(static_cast<unsigned char>(part[0])) && part[1] == ':') part.clear();
    // Dropped empty parts leave `first` set, so a drive letter is still recognised after leading
    // separators, as in "/C:/x".
    if (!part.empty()) first = false;
    if (part.empty() || part == "." || part == "..") continue;
    out /= part;
  }
  return out;
}

// Compares text only and does not look at links, so both paths must already be resolved. The
// character after the common prefix has to be a separator; otherwise "/opt/stack2" would pass as
// lying inside "/opt/stack".
bool inside(const fs::path& root, const fs::path& p) {
  const auto r = root.lexically_normal().string();
  const auto s = p.lexically_normal().string();
  return s.size() >= r.size() && s.compare(0, r.size(), r) == 0 &&
         (s.size() == r.size() || s[r.size()] == '/' || r.back() == '/');
}

// zip_discard frees the handle without trying to write anything back, which suits an archive that
// is only read.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

// The order is the install order and the order of progress numbers. Installed packages are matched
// by the whole pin text, so changing a version here makes that package count as missing in
// existing stacks.
const std::vector<PinnedPackage>& pinned_packages() {
  static const std::vector<PinnedPackage> packages = {
      {"rtmlib", "0.0.16"},
      {"tqdm", "4.70.0"},
      {"colorama", "0.4.6"},
      {"onnxruntime-gpu", "1.26.0"},
      {"nvidia-cuda-runtime-cu12", "12.9.79"},
      {"nvidia-cudnn-cu12", "9.24.0.43"},
      {"nvidia-cublas-cu12", "12.9.2.10"},
      {"nvidia-cufft-cu12", "11.4.1.4"},
      {"nvidia-cuda-nvrtc-cu12", "12.9.86"},
      {"nvidia-nvjitlink-cu12", "12.9.86"},
      {"tensorrt-cu12-libs", "10.16.1.11"},
  };
  return packages;
}

// Selects the lookup: a name listed here is searched for in an HTML listing, the others in a JSON
// release document. A newly pinned package found only on the listing must be added here as well.
bool from_nvidia(const std::string& name) { return name == "tensorrt-cu12-libs"; }

StackSources stack_sources_from(const Json& settings) {
  StackSources s;
  // Pairs each settings key with a pointer to the field it replaces, so both addresses pass the
  // same checks. Settings that are not an object, or lack a key, leave the default.
  for (auto [key, field] : {std::pair{"package_index", &s.package_index}, std::pair{"nvidia_index", &s.nvidia_index}}) {
    if (!settings.is_object() || !settings.contains(key)) continue;
    const std::string url = json_string(settings, key, "GPU stack sources");
    const bool web = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
    // The order of the test matters: an empty address fails `web` first, so back() is not called
    // on an empty string.
    if (!web || url.back() != '/')
      throw ValueError(std::string("GPU stack source '") + key + "' must be an http(s) address ending in '/', got '" +
                       url + "'");
    *field = url;
  }
  return s;
}

// The lookups here read back only "packages"; the two tags are stored with it and survive an add,
// which changes the package list alone.
std::string stamp_text(const std::vector<std::string>& packages, const std::string& runtime_tag,
                       const std::string& platform_tag) {
  Json stamp = Json::object();
  stamp["packages"] = packages;
  stamp["runtime_tag"] = runtime_tag;
  stamp["platform"] = platform_tag;
  return stamp.dump(1);
}

// Built by hand to get one line with ", " between entries, as in ["a==1", "b==2"]; dump() supplies
// the quotes and escapes. An empty set gives [].
std::string record_text(const std::set<std::string>& pins) {
  std::string out = "[";
  bool first = true;
  for (const auto& p : pins) {  // std::set orders by code point (byte-wise for UTF-8)
    if (!first) out += ", ";
    first = false;
    out += Json(p).dump();
  }
  return out + "]";
}

// Works in two passes over the same entries: the first only inspects and fills `sizes`, the second
// writes and holds each member to the size noted there. A failure in the second pass leaves the
// members already written in `dest`.
void extract_zip(const fs::path& archive, const fs::path& dest, const ZipLimits& limits) {
  int err = 0;
  // ZIP_CHECKCONS asks libzip for stricter consistency checks while opening, so an archive whose
  // headers disagree is refused here.
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    const std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw ValueError(archive.filename().string() + " is not a valid zip archive: " + why);
  }
  fs::create_directories(dest);
  // Resolved after the folder exists, so that links in the path to `dest` itself are followed. The
  // later comparison with resolved member folders would otherwise refuse every member of a stack
  // reached through a link.
  const fs::path root = fs::weakly_canonical(dest);
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);

  // First pass: refuse the whole archive before anything is written: links, and sizes beyond
  // the limits (the members' total, and a member that unpacks to absurdly more than it holds).
  std::vector<std::int64_t> sizes(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  std::int64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    // Raw names are the stored bytes without character set conversion. The second pass asks with
    // the same flag and so gets the same names.
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) throw ValueError(archive.filename().string() + " has an unreadable member name");
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        !(st.valid & ZIP_STAT_COMP_SIZE))
      throw ValueError(archive.filename().string() + ": the size of member '" + name + "' cannot be read");
    const auto size = static_cast<std::int64_t>(st.size);
    const auto packed = std::max<std::int64_t>(static_cast<std::int64_t>(st.comp_size), 1);
    // With the default limits, a 300 MB member packed into 1 MB (ratio 300) is refused, while a
    // member of exactly 1 MiB passes at any ratio because it is not above the floor.
    if (size > limits.ratio_floor && static_cast<double>(size) > limits.max_ratio * static_cast<double>(packed))
      throw ValueError(archive.filename().string() + ": member '" + name + "' would unpack to " +
                       std::to_string(size) + " bytes from " + std::to_string(st.comp_size) + " (more than " +
                       std::to_string(static_cast<long long>(limits.max_ratio)) +
                       " times); refusing to unpack the archive");
    total += size;
    // A stated size too large for the signed type comes out negative and is refused here too.
    if (size < 0 || total > limits.max_total_bytes)
      throw ValueError(archive.filename().string() + " would unpack to more than " +
                       std::to_string(limits.max_total_bytes) + " bytes; refusing to unpack it");
    sizes[static_cast<std::size_t>(i)] = size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    // Archives made on Unix keep the file mode in the upper 16 bits of the attributes: 0xA1FF0000
    // shifts to 0xA1FF, a symbolic link. For other systems those bits have no such meaning, hence
    // the test of `opsys`.
    if (zip_file_get_external_attributes(z.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attrs) == 0 &&
        opsys == ZIP_OPSYS_UNIX && S_ISLNK((attrs >> 16) & 0xFFFF))
      throw ValueError(archive.filename().string() + " holds a symbolic link ('" + name +
                       "'); refusing to unpack it");
  }

  // One buffer of 1 MiB serves all members, so memory use does not grow with their size.
  std::vector<char> block(1 << 20);
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    const fs::path rel = confined_member(name);
    if (rel.empty()) continue;
    const fs::path out = root / rel;
    // Taken from the raw name, because `rel` has lost its trailing separator.
    const bool is_dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
    fs::create_directories(is_dir ? out : out.parent_path());
    // A link already in the destination must not carry a member outside it.
    const fs::path real_parent = fs::weakly_canonical(is_dir ? out : out.parent_path());
    if (!inside(root, real_parent))
      throw ValueError(archive.filename().string() + ": member '" + name + "' would be written outside " +
                       dest.string() + "; refusing it");
    if (is_dir) continue;
    std::error_code ec;
    // The folder check above covers only the parent. Opening a file through an existing link would
    // write to the link's target, so the link itself is removed first.
    if (fs::is_symlink(out, ec)) fs::remove(out);
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0));
    if (!f) throw ValueError(archive.filename().string() + ": cannot read member '" + name + "': " + zip_strerror(z.get()));
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    if (!o) throw OsError("Cannot write " + out.string());
    std::int64_t written = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(f.get(), block.data(), block.size());
      if (n < 0)
        throw ValueError(archive.filename().string() + ": member '" + name + "' is damaged: " +
                         zip_file_strerror(f.get()));
      if (n == 0) break;
      // The sizes checked above bound what is written, whatever the compressed data holds.
      written += n;
      // Tested before the write, so the block that passes the stated size does not reach the disk.
      if (written > sizes[static_cast<std::size_t>(i)])
        throw ValueError(archive.filename().string() + ": member '" + name + "' holds more than its stated size");
      o.write(block.data(), n);
    }
    // Closing flushes the stream's buffer, so a full disk may show only now; the state is tested
    // after the close for that reason.
    o.close();
    if (!o) throw OsError("Cannot write " + out.string() + " (disk full?)");
  }
}

StackInstaller::StackInstaller(StackSources sources, platform::HttpClient http, Sleep sleep)
    : sources_(std::move(sources)), http_(std::move(http)), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// An archive matching both runtime and platform is returned at once. Others can only become the
// fallback, and a later one replaces an earlier one. For cp311 on win_amd64,
// "cp311-cp311-win_amd64" wins, "py3-none-any" and "py3-none-win_amd64" are fallbacks, and
// "cp310-cp310-win_amd64" is passed over because it contains "cp3".
ArchiveInfo StackInstaller::archive_url(const std::string& name, const std::string& version) const {
  if (from_nvidia(name)) return nvidia_archive_url(name, version);
  const std::string url = sources_.package_index + name + "/" + version + "/json";
  const Json doc = http_.get_json(url);
  const std::string where = "release document " + url;
  std::optional<ArchiveInfo> fallback;
  for (const auto& rec : json_at(doc, "urls", where)) {
    if (json_string(rec, "packagetype", where) != sources_.archive_type) continue;
    ArchiveInfo a;
    a.filename = json_string(rec, "filename", where);
    a.url = json_string(rec, "url", where);
    // Size and digest are optional in this step: a missing size stays 0 and a missing digest stays
    // empty, and `fetch` decides what that means.
    if (const auto s = rec.find("size"); s != rec.end() && s->is_number_integer()) a.size = s->get<std::int64_t>();
    if (const auto d = rec.find("digests"); d != rec.end() && d->is_object()) {
      if (const auto h = d->find("sha256"); h != d->end() && h->is_string()) a.sha256 = h->get<std::string>();
    }
    if (contains(a.filename, sources_.runtime_tag) && contains(a.filename, sources_.platform_tag)) return a;
    if (contains(a.filename, sources_.universal_tag) ||
        (contains(a.filename, sources_.platform_tag) && !contains(a.filename, sources_.runtime_family_tag)))
      fallback = a;
  }
  if (fallback) return *fallback;
  throw ValueError(name + " " + version + " has no archive for " + sources_.runtime_tag + "/" + sources_.platform_tag);
}

// Scans the page for href attributes instead of parsing HTML and takes the first link whose
// version, platform and extension all match. The digest is read from the link's fragment, as in
// "name-1.0-tag.whl#sha256=<hex>".
ArchiveInfo StackInstaller::nvidia_archive_url(const std::string& name, const std::string& version) const {
  const std::string listing = sources_.nvidia_index + name + "/";
  const std::string page = http_.get(listing).body;
  for (std::size_t pos = page.find("href=\""); pos != std::string::npos; pos = page.find("href=\"", pos)) {
    pos += 6;
    const auto end = page.find('"', pos);
    if (end == std::string::npos) break;
    const std::string link = page.substr(pos, end - pos);
    pos = end;
    if (link.empty()) continue;
    const auto hash = link.find('#');
    const std::string bare = link.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? "" : link.substr(hash + 1);
    const auto slash = bare.rfind('/');
    const std::string filename = slash == std::string::npos ? bare : bare.substr(slash + 1);
    // The length test comes before the comparison of the ending, because the unsigned subtraction
    // would wrap for a name shorter than the extension.
    if (archive_version(filename) != version || !contains(filename, sources_.platform_tag) ||
        filename.size() < sources_.archive_extension.size() ||
        filename.compare(filename.size() - sources_.archive_extension.size(), std::string::npos,
                         sources_.archive_extension) != 0)
      continue;
    ArchiveInfo a;
    a.filename = filename;
    a.url = bare.rfind("http", 0) == 0 ? bare : listing + bare;
    if (fragment.rfind("sha256=", 0) == 0) a.sha256 = fragment.substr(7);
    // The listing carries no size, so the server is asked, and only for the link chosen. No answer
    // becomes 0, meaning unknown.
    a.size = http_.content_length(a.url).value_or(0);
    return a;
  }
  throw ValueError(name + " " + version + ": the listing has no archive for " + sources_.platform_tag + " at " + listing);
}

// An archive of unknown size adds 0, so the sum can be too low. An empty list gives 0 without any
// lookup, unlike no list, which means all pinned packages.
std::int64_t StackInstaller::total_bytes(const std::optional<std::vector<PinnedPackage>>& packages) const {
  std::int64_t total = 0;
  for (const auto& p : packages ? *packages : pinned_packages()) total += archive_url(p.name, p.version).size;
  return total;
}

// An empty answer has two meanings: nothing is missing, or there is no stamp and so no complete
// stack to add to. `is_installed` tells them apart, as it is false without a stamp.
std::vector<PinnedPackage> StackInstaller::missing_packages(const fs::path& target) const {
  const auto stamp = read_json_file(target / STAMP);
  if (!stamp) return {};
  const auto have = stamp_packages(*stamp);
  std::vector<PinnedPackage> out;
  for (const auto& p : pinned_packages())
    if (std::find(have.begin(), have.end(), p.pin()) == have.end()) out.push_back(p);
  return out;
}

bool StackInstaller::is_installed(const fs::path& target) const {
  const auto stamp = read_json_file(target / STAMP);
  if (!stamp) return false;
  const auto have = stamp_packages(*stamp);
  return std::all_of(pinned_packages().begin(), pinned_packages().end(), [&](const PinnedPackage& p) {
    return std::find(have.begin(), have.end(), p.pin()) != have.end();
  });
}

// A record that parses but is not an array counts as empty, so all packages are fetched again; one
// that does not parse throws.
std::set<std::string> StackInstaller::done_set(const fs::path& partial) const {
  const auto record = read_json_file(partial / DONE);
  std::set<std::string> out;
  if (!record || !record->is_array()) return out;
  for (const auto& p : *record)
    if (p.is_string()) out.insert(p.get<std::string>());
  return out;
}

void StackInstaller::write_stamp(const fs::path& folder, const std::vector<std::string>& packages) const {
  write_file_atomic(folder / STAMP, stamp_text(packages, sources_.runtime_tag, sources_.platform_tag));
}

// Returns only when the package is fully unpacked, which is what lets both callers record its pin
// straight afterwards.
void StackInstaller::fetch(const PinnedPackage& pkg, int index, int total, const fs::path& dest, bool add,
                           const InstallProgress& progress, const std::stop_token& stop) const {
  const ArchiveInfo a = archive_url(pkg.name, pkg.version);
  // Reported after the lookup, so a package whose lookup fails is never announced.
  if (progress) progress(pkg.name + " " + pkg.version, index, total);
  log()->info("{}: {} ({}, {:.0f} MB)", add ? "RTMW add" : "RTMW install", pkg.name, pkg.version,
              static_cast<double>(a.size) / 1e6);
  // Checked before any download: without a published digest there would be nothing to hold the
  // archive against.
  if (!a.sha256 || !is_hex_digest(*a.sha256))
    throw ValueError(pkg.pin() + ": no SHA-256 digest is published for its archive " + a.filename +
                     "; refusing to install it unchecked");
  // The file name comes from the source: only its last part, so it stays in `dest`.
  const fs::path base = fs::path(a.filename).filename();
  if (base.empty() || base == "." || base == "..")
    throw ValueError(pkg.pin() + ": the source names its archive '" + a.filename + "', which is not a file name");
  fs::path archive = dest / base;
  if (add) archive += ".part";
  // Over TLS only (plain http only to this machine), also after a redirect, and never more
  // than the source publishes (or, when it gives no size, a bound no pinned archive reaches).
  if (!platform::allowed_url(a.url))
    throw ValueError(pkg.pin() + ": refusing the archive address " + a.url + " (https only)");
  // The options are copied, so the tighter redirect and size rules hold for this download only and
  // the lookups keep the client they were given.
  platform::HttpClientOptions options = http_.options();
  options.redirect_protocols = "https";
  options.max_download_bytes = a.size > 0 ? a.size : MAX_ARCHIVE_BYTES;
  // An archive left by an earlier attempt is fetched again from its start.
  std::error_code ec;
  fs::remove(archive, ec);
  try {
    platform::HttpClient(options).download(a.url, archive, {}, stop);
  } catch (...) {
    fs::remove(archive, ec);  // a cut-off archive is never kept
    throw;
  }
  const std::string digest = sha256_file_hex(archive);
  // Hex digits may be published in either case, so both sides are lowered before comparing.
  if (lower(digest) != lower(*a.sha256)) {
    fs::remove(archive, ec);
    throw ValueError("the archive " + a.filename + " does not match its published SHA-256 digest (got " + digest +
                     ", published " + lower(*a.sha256) + "); it was deleted and nothing was unpacked");
  }
  try {
    // If this throws, members already written stay in `dest`, but the caller has not recorded the
    // pin, so the next run fetches the package again and overwrites them.
    extract_zip(archive, dest);
  } catch (...) {
    fs::remove(archive, ec);  // a refused archive does not stay either
    throw;
  }
  fs::remove(archive, ec);
}

void StackInstaller::install(const fs::path& target, const InstallProgress& progress, std::stop_token stop) const {
  fs::path partial = target;
  // += appends to the last name without a separator, so "/opt/stack" becomes "/opt/stack.partial".
  // Being in the same parent folder lets the final move be a rename.
  partial += ".partial";
  std::error_code ec;
  // An existing stack becomes the starting point, and packages in its record are not downloaded
  // again. If a partial folder is already there, that one is continued and the old target stays
  // until the final move replaces it.
  if (fs::is_directory(target, ec) && !fs::exists(partial, ec)) {
    fs::rename(target, partial, ec);
    if (ec)
      throw StackFolderBusyError("could not open the existing RTMW folder to add to it (" + ec.message() +
                    "). Something has it open. Close Velmora and any window showing that folder, start Velmora "
                    "again and press Download RTMW; nothing already downloaded is lost.");
  }
  fs::create_directories(partial);
  std::set<std::string> done = done_set(partial);
  const auto& pkgs = pinned_packages();
  const int total = static_cast<int>(pkgs.size());
  for (int i = 0; i < total; ++i) {
    const auto& p = pkgs[static_cast<std::size_t>(i)];
    if (done.count(p.pin())) {
      log()->info("RTMW install: {} already unpacked, skipping", p.pin());
      if (progress) progress(p.name + " (already downloaded)", i + 1, total);
      continue;
    }
    fetch(p, i + 1, total, partial, false, progress, stop);
    done.insert(p.pin());
    // Saved after each package, so a stop or failure loses only the package under way.
    write_file_atomic(partial / DONE, record_text(done));
  }
  std::vector<std::string> all;
  for (const auto& p : pkgs) all.push_back(p.pin());
  // The stamp goes in before the move, so the folder already carries it when it appears under its
  // final name.
  write_stamp(partial, all);

  std::string last_error;
  bool moved = false;
  for (int attempt = 0; attempt < 10 && !moved; ++attempt) {
    ec.clear();
    // A directory cannot be renamed onto one that has contents, so the old target must go first.
    // If removing it fails, `ec` stays set and the rename is skipped until the next attempt.
    if (fs::exists(target, ec)) fs::remove_all(target, ec);
    if (!ec) fs::rename(partial, target, ec);
    if (!ec) {
      moved = true;
      break;
    }
    last_error = ec.message();
    // The wait grows by half a second each time: 0.5 s, 1 s and so on up to 5 s, 27.5 s in all
    // when ten attempts fail.
    sleep_(std::chrono::milliseconds(500 * (attempt + 1)));
  }
  // The partial folder keeps its full record, so the next install skips every download and comes
  // straight back to the move.
  if (!moved)
    throw StackFolderBusyError("downloaded everything but could not move it into place: " + last_error +
                  ". Something is holding the folder open -- close any window showing it and press Download RTMW "
                  "again; nothing will be re-downloaded.");
  log()->info("RTMW install complete: {}", target.string());
}

// Unpacks into the stack folder itself, without a partial copy. Without a stamp the work list is
// empty and nothing happens.
void StackInstaller::add_missing(const fs::path& target, const InstallProgress& progress,
                                 std::stop_token stop) const {
  const auto work = missing_packages(target);
  const int total = static_cast<int>(work.size());
  for (int i = 0; i < total; ++i) {
    const auto& p = work[static_cast<std::size_t>(i)];
    fetch(p, i + 1, total, target, true, progress, stop);
    // Read again for each package and changed only in "packages", so other fields are kept. Saving
    // after every package means that an interrupted add resumes with the ones still missing.
    Json stamp = read_json_file(target / STAMP).value_or(Json::object());
    std::set<std::string> pins;
    for (const auto& s : stamp_packages(stamp)) pins.insert(s);
    pins.insert(p.pin());
    // Going through the set drops duplicates and leaves the list sorted by text, not in install
    // order; the readers search the whole list, so its order does not matter to them.
    stamp["packages"] = std::vector<std::string>(pins.begin(), pins.end());
    write_file_atomic(target / STAMP, stamp.dump(1));
  }
}

}  // namespace velmora::gpu
