#pragma once
// The customer route group's shared state and the handlers of its two source files.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "customer/body_document.h"
#include "customer/customer_files.h"
#include "customer/customer_routes.h"
#include "customer/file_dialog.h"
#include "server/web_app.h"

namespace velmora::customer {

// One Design Studio file kind.
struct StudioKind {
  std::string name;
  std::string folder;                // relative to the Design Studio folder, "/" between parts
  std::vector<std::string> ext;      // sorted, lower case with the dot
  std::vector<std::string> pick;     // what the import dialog offers (sorted)
  std::string title, label;          // the import dialog's title and filter label
};

class CustomerRoutes {
 public:
  explicit CustomerRoutes(CustomerRoutesOptions options);

  const InstallPaths& paths() const { return options_.paths; }
  const CustomerRoutesOptions& options() const { return options_; }
  const FileDialogs& dialogs() const { return dialogs_; }
  const std::map<std::string, StudioKind>& kinds() const { return kinds_; }
  const std::vector<std::string>& saved_kinds() const { return saved_; }

  // The kind's row for a received value (missing: nullptr), or the unknown-kind refusal.
  const StudioKind* studio_kind(const Json* kind, std::optional<Refusal>& refusal) const;
  // The Design Studio folder, or the missing-folder refusal.
  std::optional<std::filesystem::path> studio_root(std::optional<Refusal>& refusal) const;

 private:
  CustomerRoutesOptions options_;
  FileDialogs dialogs_;
  std::map<std::string, StudioKind> kinds_;
  std::vector<std::string> saved_;
};

using server::RequestContext;
using server::Response;
using ServerTask = Task<std::optional<Response>>;

Response refusal_response(const server::Request& req, const Refusal& r);
Response ok_json(const server::Request& req, Json body);

// The body of a route that stores its member `member` as a customer file, read on the worker
// pool (the loop never waits on a document's parse). Throws ValueError when the body is not JSON
// or not a JSON object.
Task<BodyDocument> read_document(const CustomerRoutes& c, RequestContext& rc, const std::string& member);
// Writes the document to `target` on the worker pool, creating its folder with any missing parents
// first when `make_folder`.
Task<void> store_document(const CustomerRoutes& c, const BodyDocument& doc, const std::filesystem::path& target,
                          bool make_folder = false);

// Design Studio handlers (studio_routes.cpp).
ServerTask studio_list(const CustomerRoutes& c, RequestContext& rc);
ServerTask studio_files(const CustomerRoutes& c, RequestContext& rc);
ServerTask studio_save(const CustomerRoutes& c, RequestContext& rc);
ServerTask studio_config(const CustomerRoutes& c, RequestContext& rc);
ServerTask studio_upload(const CustomerRoutes& c, RequestContext& rc);
ServerTask studio_import(const CustomerRoutes& c, RequestContext& rc);

}  // namespace velmora::customer
