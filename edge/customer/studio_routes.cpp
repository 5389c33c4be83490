// The Design Studio routes: list, files, save, config, and the two ways files come in (the
// page's upload, streamed to disk, and the import through a file dialog, which brings a glTF
// model in with every file it names).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/text.h"
#include "customer/gltf_files.h"
#include "customer/routes_internal.h"
#include "server/body_spool.h"

namespace velmora::customer {
namespace http = boost::beast::http;
using server::text_response;

namespace {

const Logger& log() {
  static const Logger logger = get_logger("edge.server");
  return logger;
}

Response plain(const RequestContext& rc, http::status status, const std::string& text) {
  return text_response(rc.req, status, text);
}

Json query_kind(const RequestContext& rc, bool& present) {
  const auto q = rc.query("kind");
  present = q.has_value();
  return q ? Json(*q) : Json();
}

std::string join_saved(const std::vector<std::string>& saved, const char* between) {
  std::string out;
  for (std::size_t i = 0; i < saved.size(); ++i) out += (i ? between : "") + saved[i];
  return out;
}

bool is_saved(const CustomerRoutes& c, const std::string& kind) {
  return std::find(c.saved_kinds().begin(), c.saved_kinds().end(), kind) != c.saved_kinds().end();
}

// The kind's folder under the Design Studio folder; none when a link on the way leads out of it.
std::optional<fs::path> kind_folder(const fs::path& studio, const StudioKind& row) {
  return confined_join(studio, row.folder);
}

std::string outside_text(const std::string& what) {
  return "the Design Studio folder's " + what + " is a link that leads outside it; fix or remove the link";
}

Response outside_refusal(const RequestContext& rc, const StudioKind& row) {
  return plain(rc, http::status::bad_request, outside_text(row.folder));
}

// A file of the kind's folder whose path leads out of the Design Studio folder: the kind's
// folder is the link, or else the file is.
std::string outside_file_text(const fs::path& studio, const StudioKind& row, const std::string& file) {
  return outside_text(kind_folder(studio, row) ? row.folder + "/" + file : row.folder);
}

std::string singular(const std::string& kind) { return kind.substr(0, kind.size() - 1); }

}  // namespace

ServerTask studio_list(const CustomerRoutes& c, RequestContext& rc) {
  bool present = false;
  const Json kind = query_kind(rc, present);
  std::optional<Refusal> refusal;
  const StudioKind* row = c.studio_kind(present ? &kind : nullptr, refusal);
  if (!row) co_return refusal_response(rc.req, *refusal);
  if (!is_saved(c, row->name)) {
    co_return plain(rc, http::status::bad_request,
                    "list takes kind=" + join_saved(c.saved_kinds(), " or kind=") + "; files lists the rest");
  }
  const auto studio = c.studio_root(refusal);
  if (!studio) co_return refusal_response(rc.req, *refusal);
  const auto folder = kind_folder(*studio, *row);
  if (!folder) co_return outside_refusal(rc, *row);
  co_return ok_json(rc.req, Json{{"ok", true}, {"names", json_stems(*folder)}});
}

ServerTask studio_files(const CustomerRoutes& c, RequestContext& rc) {
  bool present = false;
  const Json kind = query_kind(rc, present);
  std::optional<Refusal> refusal;
  const StudioKind* row = c.studio_kind(present ? &kind : nullptr, refusal);
  if (!row) co_return refusal_response(rc.req, *refusal);
  const auto studio = c.studio_root(refusal);
  if (!studio) co_return refusal_response(rc.req, *refusal);
  const fs::path joined = *studio / row->folder;
  const auto folder = kind_folder(*studio, *row);
  if (!folder) co_return outside_refusal(rc, *row);
  std::vector<std::string> files;
  if (fs::is_directory(*folder)) {
    for (auto it = fs::recursive_directory_iterator(*folder); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& p = it->path();
      if (it.depth() > 2 || !it->is_regular_file()) continue;
      if (std::find(row->ext.begin(), row->ext.end(), file_extension(p.filename().string())) == row->ext.end()) continue;
      // A file link that leads out of the Design Studio folder is not offered to scenes.
      if (it->is_symlink() && !resolves_inside(p, *studio)) continue;
      files.push_back(p.lexically_relative(*studio).generic_string());
    }
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const std::string& a, const std::string& b) { return ascii_lower(a) < ascii_lower(b); });
  co_return ok_json(rc.req, Json{{"ok", true}, {"files", files}, {"folder", path_text(joined)}});
}

ServerTask studio_save(const CustomerRoutes& c, RequestContext& rc) {
  // A scene can be large: it is parsed and written on the worker pool, straight from the body.
  const BodyDocument doc = co_await read_document(c, rc, "data");
  const Json& body = doc.members();
  const Json* kind = body.contains("kind") ? &body["kind"] : nullptr;
  std::optional<Refusal> refusal;
  const StudioKind* row = c.studio_kind(kind, refusal);
  if (!row) co_return refusal_response(rc.req, *refusal);
  if (!is_saved(c, row->name)) {
    co_return plain(rc, http::status::bad_request,
                    "save takes kind=" + join_saved(c.saved_kinds(), " or kind=") +
                        "; files come in through upload and import");
  }
  const Json* name = body.contains("name") ? &body["name"] : nullptr;
  if (!name || !name->is_string() || !is_preset_name(name->get<std::string>())) {
    co_return plain(rc, http::status::bad_request,
                    "a " + singular(row->name) +
                        " name is a filename: letters, digits, space, dash, underscore, up to 60 characters, not " +
                        printed(name));
  }
  const auto studio = c.studio_root(refusal);
  if (!studio) co_return refusal_response(rc.req, *refusal);
  const std::string file = name->get<std::string>() + ".json";
  const auto target = confined_join(*studio, row->folder + "/" + file);
  if (!target) co_return plain(rc, http::status::bad_request, outside_file_text(*studio, *row, file));
  if (body.contains("delete") && settings::json_truthy(body["delete"])) {
    if (fs::is_regular_file(fs::symlink_status(*target))) fs::remove(*target);
    co_return ok_json(rc.req, Json{{"ok", true}, {"deleted", std::vector<std::string>(1, path_text(*target))}});
  }
  if (doc.document_type() != Json::value_t::object) {
    std::string what = singular(row->name);
    std::replace(what.begin(), what.end(), '_', ' ');
    co_return plain(rc, http::status::bad_request, "data must be the " + what + ", an object");
  }
  co_await store_document(c, doc, *target, true);
  co_return ok_json(rc.req, Json{{"ok", true}, {"path", path_text(*target)}});
}

ServerTask studio_config(const CustomerRoutes& c, RequestContext& rc) {
  const BodyDocument doc = co_await read_document(c, rc, "config");
  if (doc.document_type() != Json::value_t::object) {
    co_return plain(rc, http::status::bad_request, "config must be an object");
  }
  std::optional<Refusal> refusal;
  const auto studio = c.studio_root(refusal);
  if (!studio) co_return refusal_response(rc.req, *refusal);
  const fs::path target = *studio / "studio_config.json";
  co_await store_document(c, doc, target);
  co_return ok_json(rc.req, Json{{"ok", true}, {"path", path_text(target)}});
}

// ---- Upload ----

namespace {

// A file being received: written to a hidden temporary file in its folder and renamed into place
// only when the whole part has come. Whatever ends the upload early removes the temporary file.
// Its bytes hold room on the disk through the server's ledger of bodies being received, as the
// bodies read whole do: a body whose `announced` length (which the file cannot outgrow) does not
// fit in the room left is refused when the file is made, and each write reserves its bytes (a
// step ahead) before it is written, so that an upload never takes the room kept for the saves and
// the log (BodyNotStored, 507). What is reserved and not yet written is given back however the
// file ends.
class PartFile {
 public:
  PartFile(const fs::path& folder, server::BodyDiskLedger& ledger, std::optional<std::uint64_t> announced)
      : disk_(ledger, folder) {
    if (announced) disk_.expect(*announced);
    static unsigned counter = 0;
    path_ = folder / (".upload." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".part");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      const int error = errno;
      throw_write_error("Could not create " + path_.string() + ": " + std::strerror(error), error);
    }
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  void write(const char* data, std::size_t n) {
    disk_.ahead(n);
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        const std::string text = "Could not write " + path_.string() + ": " + std::strerror(error);
        if (error == ENOSPC || error == EDQUOT) {
          throw server::BodyNotStored("The device has no room left to receive the request body (" + text + ")");
        }
        throw_write_error(text, error);
      }
      data += w;
      n -= static_cast<std::size_t>(w);
      bytes_ += static_cast<std::uint64_t>(w);
      // Written bytes show in the disk's free space now.
      disk_.wrote(static_cast<std::uint64_t>(w));
    }
  }
  std::uint64_t bytes() const { return bytes_; }

  // Flushes the file to disk and renames it to `target` (same file system: the kind's folder or
  // the Design Studio folder above it).
  void commit(const fs::path& target) {
    if (::fsync(fd_) != 0) {
      const int error = errno;
      throw_write_error("Could not write " + path_.string() + ": " + std::strerror(error), error);
    }
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    fs::rename(path_, target, ec);
    if (ec) throw_write_error("Could not rename " + path_.string() + " to " + target.string() + ": " + ec.message(), ec.value());
    path_.clear();
  }
  const fs::path& path() const { return path_; }

 private:
  server::BodyDiskReservation disk_;
  fs::path path_;
  int fd_ = -1;
  std::uint64_t bytes_ = 0;
};

// The boundary of a multipart/form-data content type; throws when the body is not multipart.
std::string multipart_boundary(const server::Request& req) {
  const std::string type(req[http::field::content_type]);
  if (ascii_lower(type).rfind("multipart/", 0) != 0) throw ValueError("the upload body must be multipart/form-data");
  const auto at = ascii_lower(type).find("boundary=");
  if (at == std::string::npos) throw ValueError("the multipart body names no boundary");
  std::string b = type.substr(at + 9);
  if (!b.empty() && b.front() == '"') {
    const auto end = b.find('"', 1);
    b = b.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  } else {
    b = b.substr(0, b.find(';'));
    b = py_strip(b);
  }
  if (b.empty() || b.size() > 200) throw ValueError("the multipart boundary is empty or too long");
  return b;
}

// A parameter of a Content-Disposition header (name="file"); none when absent. The parameters
// are read one after the other, so a name inside another parameter's quoted value is never taken
// for a parameter. A quoted value is taken as browsers write it (RFC 7578, the HTML form
// encoding): a quote inside it is sent as %22, so a backslash is a character of the name, never an
// escape that drops itself. The first parameter of a name counts.
std::optional<std::string> disposition_param(const std::string& headers, const std::string& param) {
  const std::string lower = ascii_lower(headers);
  const auto line_at = lower.find("content-disposition:");
  if (line_at == std::string::npos) return std::nullopt;
  const auto line_end = lower.find("\r\n", line_at);
  const std::string line = headers.substr(line_at, line_end == std::string::npos ? std::string::npos : line_end - line_at);
  std::size_t i = line.find(';');  // the disposition type ("form-data") comes first
  while (i != std::string::npos && i < line.size()) {
    ++i;  // past the ';'
    const std::size_t eq = line.find_first_of("=;", i);
    const std::string name = ascii_lower(py_strip(line.substr(i, eq == std::string::npos ? std::string::npos : eq - i)));
    if (eq == std::string::npos || line[eq] == ';') {  // a parameter without a value
      i = eq;
      continue;
    }
    std::size_t v = eq + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    std::string value;
    if (v < line.size() && line[v] == '"') {
      const std::size_t close = line.find('"', v + 1);
      value = line.substr(v + 1, close == std::string::npos ? std::string::npos : close - v - 1);
      i = close == std::string::npos ? std::string::npos : line.find(';', close + 1);
    } else {
      const std::size_t semi = line.find(';', v);
      value = py_strip(line.substr(v, semi == std::string::npos ? std::string::npos : semi - v));
      i = semi;
    }
    if (name == param) return value;
  }
  return std::nullopt;
}

constexpr std::size_t READ_CHUNK = 256 * 1024;
constexpr std::size_t MAX_PART_HEAD = 16 * 1024;
constexpr std::size_t MAX_KIND_TEXT = 4096;

}  // namespace

ServerTask studio_upload(const CustomerRoutes& c, RequestContext& rc) {
  const std::string boundary = multipart_boundary(rc.req);
  const std::string delimiter = "\r\n--" + boundary;
  std::optional<std::string> kind;   // the kind part's text, stripped
  std::optional<std::string> name;   // the file part's file name
  std::unique_ptr<PartFile> file;    // the file part's bytes so far (or whole)
  bool file_complete = false;
  fs::path file_folder;              // where `file` lies
  std::optional<Refusal> refusal;
  // The length the body announced: a file part of it is no longer.
  const std::optional<std::uint64_t> announced = server::announced_length(rc.req);

  // The checks of the upload, in their order; `row` and the target on success.
  const StudioKind* row = nullptr;
  std::optional<fs::path> target;
  const auto check = [&]() -> std::optional<Refusal> {
    std::optional<Refusal> r;
    if (!name || name->empty()) return Refusal{http::status::bad_request, "multipart body must carry kind and file"};
    const Json kind_value = kind ? Json(*kind) : Json();
    row = c.studio_kind(kind ? &kind_value : nullptr, r);
    if (!row) return r;
    if (!is_studio_file_name(*name) ||
        std::find(row->ext.begin(), row->ext.end(), file_extension(*name)) == row->ext.end()) {
      return Refusal{http::status::bad_request, "a file name is letters, digits, space, dot, dash and underscore with an "
                                                "extension in " + printed_list(row->ext) + ", not " +
                                                    printed(Json(*name))};
    }
    const auto studio = c.studio_root(r);
    if (!studio) return r;
    target = confined_join(*studio, row->folder + "/" + *name);
    if (!target) return Refusal{http::status::bad_request, outside_file_text(*studio, *row, *name)};
    return std::nullopt;
  };

  // Reads the body part by part. `buf` holds what has come but is not handled yet.
  std::string buf;
  std::vector<char> chunk(READ_CHUNK);
  bool body_ended = false;
  const auto more = [&]() -> Task<bool> {
    if (body_ended) co_return false;
    const std::size_t n = co_await rc.body_stream->read_some(chunk.data(), chunk.size());
    if (n == 0) {
      body_ended = true;
      co_return false;
    }
    buf.append(chunk.data(), n);
    co_return true;
  };
  if (!rc.body_stream) throw ValueError("the upload body is empty: it must be multipart/form-data");

  // Preamble up to the first boundary line.
  const std::string first = "--" + boundary;
  for (;;) {
    const auto at = buf.find(first);
    if (at != std::string::npos) {
      buf.erase(0, at + first.size());
      break;
    }
    if (buf.size() > first.size()) buf.erase(0, buf.size() - first.size());
    if (!co_await more()) throw ValueError("the multipart body holds no part");
  }
  for (;;) {
    // After a boundary: "--" ends the body, a line break starts a part.
    while (buf.size() < 2) {
      if (!co_await more()) throw ValueError("the multipart body ends inside a boundary");
    }
    if (buf.compare(0, 2, "--") == 0) break;
    const auto line_end = buf.find("\r\n");
    if (line_end == std::string::npos) {
      if (buf.size() > MAX_PART_HEAD) throw ValueError("the multipart boundary line is malformed");
      if (!co_await more()) throw ValueError("the multipart body ends inside a boundary");
      continue;
    }
    buf.erase(0, line_end + 2);
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos && buf.rfind("\r\n", 0) != 0) {
      if (buf.size() > MAX_PART_HEAD) throw ValueError("a multipart part head is larger than 16 KiB");
      if (!co_await more()) throw ValueError("the multipart body ends inside a part head");
    }
    std::string headers;
    if (buf.rfind("\r\n", 0) == 0) {  // a part without head fields
      buf.erase(0, 2);
    } else {
      headers = buf.substr(0, head_end + 2);
      buf.erase(0, head_end + 4);
    }
    const std::string part_name = disposition_param(headers, "name").value_or("");
    std::string kind_text;
    PartFile* sink = nullptr;
    bool is_kind = part_name == "kind", is_file = part_name == "file";
    if (is_file) {
      name = disposition_param(headers, "filename").value_or("");
      file.reset();
      file_complete = false;
      // With a kind that takes the file, it goes straight to its own folder; otherwise to the
      // Design Studio folder, and into its kind's folder once the whole body has come: a later
      // kind part replaces an earlier one, so the last kind decides, and only at the end.
      if (kind && !check()) {
        fs::create_directories(target->parent_path());
        file_folder = target->parent_path();
        file = std::make_unique<PartFile>(file_folder, rc.app.body_disk(), announced);
      } else if (const auto studio = c.studio_root(refusal)) {
        file_folder = *studio;
        file = std::make_unique<PartFile>(file_folder, rc.app.body_disk(), announced);
      }
      sink = file.get();
    }
    // The part's data, up to the next delimiter.
    for (;;) {
      const auto at = buf.find(delimiter);
      const std::size_t usable =
          at != std::string::npos ? at : (buf.size() >= delimiter.size() ? buf.size() - delimiter.size() + 1 : 0);
      if (usable > 0) {
        if (sink) sink->write(buf.data(), usable);
        if (is_kind) {
          kind_text.append(buf, 0, usable);
          if (kind_text.size() > MAX_KIND_TEXT) throw ValueError("the kind part is longer than 4 KiB");
        }
        buf.erase(0, usable);
      }
      if (at != std::string::npos) {
        buf.erase(0, delimiter.size());
        break;
      }
      if (!co_await more()) throw ValueError("the multipart body ends inside a part");
    }
    if (is_kind) kind = py_strip(kind_text);
    if (is_file) file_complete = true;
  }

  if (!file_complete) name.reset();
  if (auto r = check()) co_return refusal_response(rc.req, *r);
  if (!file) throw OsError("the uploaded file was not kept");  // the Design Studio folder appeared meanwhile
  fs::create_directories(target->parent_path());
  const std::uint64_t bytes = file->bytes();
  // The flush of a large file takes seconds: it runs on the worker pool, and the loop serves
  // the other clients meanwhile.
  const auto commit = [&file, &target] { file->commit(*target); };
  co_await run_blocking(*c.options().pool, commit);
  const fs::path studio = c.paths().user_studio;
  log()->info("Design Studio file saved: {} ({} bytes)", path_text(*target), bytes);
  co_return ok_json(rc.req, Json{{"ok", true}, {"path", target->lexically_relative(studio).generic_string()}, {"bytes", bytes}});
}

// ---- Import ----

ServerTask studio_import(const CustomerRoutes& c, RequestContext& rc) {
  const Json body = co_await server::read_json_body(rc, "the request body");
  server::release_body(rc);  // not kept while the dialog is open
  if (!body.is_object()) throw ValueError("the request body must be a JSON object");
  Json kind = "";
  if (body.contains("kind") && settings::json_truthy(body["kind"])) {
    kind = body["kind"].is_string() ? body["kind"] : Json(printed(body["kind"]));
  }
  std::optional<Refusal> refusal;
  const StudioKind* row = c.studio_kind(&kind, refusal);
  if (!row) co_return refusal_response(rc.req, *refusal);
  const auto studio_found = c.studio_root(refusal);
  if (!studio_found) co_return refusal_response(rc.req, *refusal);
  const fs::path studio = fs::canonical(*studio_found);
  const auto joined = confined_join(studio, row->folder);
  if (!joined) co_return outside_refusal(rc, *row);
  fs::create_directories(*joined);
  const fs::path folder = fs::canonical(*joined);
  std::string spec;
  for (const auto& e : row->pick) spec += (spec.empty() ? "*" : ";*") + e;
  const DialogResult picked = co_await c.dialogs().ask(folder, row->title, row->label, spec);
  if (picked.refusal) co_return refusal_response(rc.req, *picked.refusal);
  if (!picked.path) co_return ok_json(rc.req, Json{{"ok", true}, {"cancelled", true}});

  const fs::path source = fs::weakly_canonical(fs::path(*picked.path));
  const std::string name = source.filename().string();
  if (std::find(row->pick.begin(), row->pick.end(), file_extension(name)) == row->pick.end()) {
    co_return plain(rc, http::status::bad_request, name + " is not one of " + printed_list(row->pick));
  }
  if (lexically_inside(source, studio)) {
    co_return ok_json(rc.req, Json{{"ok", true}, {"path", source.lexically_relative(studio).generic_string()},
                                   {"copied", Json::array()}});
  }
  if (!is_studio_file_name(name)) {
    co_return plain(rc, http::status::bad_request,
                    printed(Json(name)) +
                        ": a file name here is letters, digits, space, dot, dash and underscore. Rename it and choose it again");
  }
  std::vector<std::pair<fs::path, fs::path>> plan;
  plan.emplace_back(source, folder / name);
  if (row->name == "models") {
    std::vector<std::string> named;
    try {
      named = gltf_named_files(source);
    } catch (const BadModel& e) {
      co_return plain(rc, http::status::bad_request, name + " could not be read as a glTF model: " + e.what());
    }
    const fs::path base = source.parent_path();
    for (const std::string& rel : named) {
      // A NUL or a backslash never names a side file beside the model: refused as leading out.
      const bool odd = rel.find_first_of(std::string("\0\\", 2)) != std::string::npos;
      const fs::path from = odd ? fs::path() : fs::weakly_canonical(base / rel);
      const fs::path to = odd ? fs::path() : fs::weakly_canonical(folder / rel);
      if (odd || rel.empty() || !lexically_inside(from, base) || !lexically_inside(to, folder)) {
        co_return plain(rc, http::status::bad_request,
                        name + " names " + rel +
                            ", outside its own folder; a model that reaches outside itself cannot be brought in whole");
      }
      if (!fs::is_regular_file(from)) {
        co_return plain(rc, http::status::bad_request,
                        name + " names " + rel +
                            ", which is not beside it. The model would load without it. Put the file where the model "
                            "expects it and choose it again");
      }
      plan.emplace_back(from, to);
    }
  }
  if (row->name == "scenes" || row->name == "stories" || row->name == "effects") {
    const std::string text = read_file_bytes(source);
    std::string fault;
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
      fault = "Unexpected UTF-8 BOM at line 1 column 1";
    } else {
      try {
        const Json parsed = parse_json(text);
        (void)parsed;
      } catch (const ValueError& e) {
        fault = e.what();
      }
    }
    if (!fault.empty()) {
      co_return plain(rc, http::status::bad_request,
                      name + " is not a " + singular(row->name) + " file (not JSON): " + fault);
    }
  }
  for (const auto& [from, to] : plan) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec)) && !same_file_content(from, to)) {
      co_return plain(rc, http::status::conflict,
                      to.lexically_relative(studio).generic_string() +
                          " already exists and is a different file. Rename the one you picked and choose it again");
    }
  }
  Json copied = Json::array();
  std::string listed;
  for (const auto& [from, to] : plan) {
    fs::create_directories(to.parent_path());
    copy_file_atomic(from, to);
    const std::string rel = to.lexically_relative(studio).generic_string();
    listed += (listed.empty() ? "" : ", ") + rel;
    copied.push_back(rel);
  }
  log()->info("Brought into the Design Studio folder: {}", listed);
  const Json first = copied[0];
  co_return ok_json(rc.req, Json{{"ok", true}, {"path", first}, {"copied", std::move(copied)}});
}

}  // namespace velmora::customer
