#pragma once
// The server's own pages: the two short addresses, the dashboard and Design Studio pages with
// the operator's design size written into their head (`__KIOSK_FIT`), the public content page
// and the bench test page as stored, and the response hook that keeps browsers from caching
// anything under /ui/ and /user/.
#include <filesystem>
#include <string>

#include "core/json.h"
#include "server/server_context.h"

namespace velmora::server {

Handler index_handler();
Handler kiosk_handler();
Handler dashboard_page_handler(ServerContext& ctx);
Handler studio_page_handler(ServerContext& ctx);
Handler edge_public_handler(ServerContext& ctx);
Handler edge_test_handler(ServerContext& ctx);

// Cache-Control "no-store, must-revalidate" on every answer under /ui/ and /user/.
void no_store(const Request& req, ResponseHeader& res);

// The page text with "\n  <script>window.__KIOSK_FIT={w:W,h:H};</script>" after its first
// "<head>" (line ends made LF). W and H come from the design-size settings, which must be
// numbers: any other value throws ValueError instead of reaching the script.
std::string html_with_fit(const std::filesystem::path& file, const Json& raw);
// The page text as stored, line ends made LF. Throws when it cannot be read or is not UTF-8.
std::string html_with_zoom(const std::filesystem::path& file);

}  // namespace velmora::server
