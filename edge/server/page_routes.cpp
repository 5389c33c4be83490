/*
 * Answers requests for the server's own HTML pages. Two handlers only redirect; the others read a
 * file on each request, bring its line ends to LF and send it as UTF-8 HTML. Dashboard and studio
 * pages go through html_with_fit, which puts two sizes from the operator settings into the head,
 * while the public and test pages get no such script. Handlers made with a ServerContext keep a
 * reference to it, so it has to outlive them.
 */
#include "server/page_routes.h"

#include <algorithm>

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/printed.h"

namespace velmora::server {
namespace fs = std::filesystem;

namespace {

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length; 0 marks a byte that cannot start
    // one. For "é" (C3 A9), C3 >> 5 is 6, so the length is 2, and A9 >> 6 is 2, which the loop
    // below accepts as a continuation byte.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text fails here, which keeps the loop below inside the
    // string.
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) >> 6) != 2) return false;
    }
    i += static_cast<std::size_t>(len);
  }
  return true;
}

std::string read_page(const fs::path& file) {
  std::string text = read_file_bytes(file);
  if (!valid_utf8(text)) throw ValueError("page is not valid UTF-8: " + file.string());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR becomes LF and swallows an LF right behind it: "a\r\nb\rc" comes out as "a\nb\nc".
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A design size as script text: only a JSON number gets through.
std::string design_number(const Json& raw, const char* key) {
  const Json& v = json_at(raw, key, "the operator settings");
  if (!v.is_number()) {
    throw ValueError(std::string(key) + " must be a number of pixels, got " + printed(v) +
                     "; fix it in data/config/edge_settings.json");
  }
  return v.dump();
}

Response html_response(const Request& req, std::string text) {
  return text_response(req, http::status::ok, std::move(text), "text/html; charset=utf-8");
}

// True when `inner` (a canonical path) lies under the canonical folder `outer`.
bool inside(const fs::path& inner, const fs::path& outer) {
  // This compares names without touching the disk, hence the need for canonical paths. Against
  // /a/pages, /a/pages/x.html gives "x.html" and passes; /a/other/x.html gives "../other/x.html"
  // and fails.
  const auto rel = inner.lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

bool lower_letters_only(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

std::string html_with_fit(const fs::path& file, const Json& raw) {
  std::string text = read_page(file);
  // Built before the head is looked for, so a size that is not a number throws even for a page
  // without "<head>".
  const std::string script =
      "<script>window.__KIOSK_FIT={w:" + design_number(raw, "kiosk_manager_design_width_px") +
      ",h:" + design_number(raw, "kiosk_manager_design_height_px") + "};</script>";
  // Only the exact text "<head>" matches, and 6 is its length. Without a match the page goes out
  // with no script.
  const auto at = text.find("<head>");
  if (at != std::string::npos) text.insert(at + 6, "\n  " + script);
  return text;
}

std::string html_with_zoom(const fs::path& file) { return read_page(file); }

void no_store(const Request& req, ResponseHeader& res) {
  // The decoded path, as the routes see it: "/%75i/..." is a /ui/ page too.
  std::string_view target(req.target().data(), req.target().size());
  target = target.substr(0, target.find('?'));
  std::string path(target);
  // If the target cannot be decoded, the prefix test below works on the raw path.
  if (const auto segments = decode_path_segments(target)) {
    path.clear();
    for (const auto& seg : *segments) path += "/" + seg;
  }
  if (path.rfind("/ui/", 0) == 0 || path.rfind("/user/", 0) == 0) {
    res.set(http::field::cache_control, "no-store, must-revalidate");
  }
}

Handler index_handler() {
  return [](RequestContext& rc) -> Task<std::optional<Response>> {
    co_return redirect_response(rc.req, "/edge/public.html");
  };
}

Handler kiosk_handler() {
  return [](RequestContext& rc) -> Task<std::optional<Response>> {
    co_return redirect_response(rc.req, "/ui/pages/content.html?start=1");
  };
}

Handler dashboard_page_handler(ServerContext& ctx) {
  return [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
    const std::string name = rc.params.at("name");
    // The name test comes first: a name that fails it never reaches the file system.
    const fs::path file = ctx.pages_dir / (name + ".html");
    // A link that leads out of the pages folder is refused, as the /ui folder route refuses it.
    std::error_code ec;
    // A missing file makes canonical set ec and return an empty path, which ends in the 404 below.
    const fs::path real = lower_letters_only(name) ? fs::canonical(file, ec) : fs::path();
    const fs::path root = ec || real.empty() ? fs::path() : fs::canonical(ctx.pages_dir, ec);
    // The file test also turns away a folder whose name ends in ".html". Every refusal gives the
    // same 404 answer.
    if (real.empty() || ec || !inside(real, root) || !fs::is_regular_file(real, ec)) {
      co_return text_response(rc.req, http::status::not_found, "no dashboard page called " + quoted_literal(name));
    }
    co_return html_response(rc.req, html_with_fit(real, *ctx.cfg_raw()));
  };
}

Handler studio_page_handler(ServerContext& ctx) {
  return [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
    co_return html_response(rc.req, html_with_fit(ctx.studio_page, *ctx.cfg_raw()));
  };
}

Handler edge_public_handler(ServerContext& ctx) {
  return [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
    co_return html_response(rc.req, html_with_zoom(ctx.paths.project_root / "edge" / "public.html"));
  };
}

Handler edge_test_handler(ServerContext& ctx) {
  return [&ctx](RequestContext& rc) -> Task<std::optional<Response>> {
    co_return html_response(rc.req, html_with_zoom(ctx.paths.project_root / "edge" / "test.html"));
  };
}

}  // namespace velmora::server
