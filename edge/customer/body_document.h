#pragma once
// A JSON request body that carries one document to store as a customer file (a scene or story,
// a page's settings, a preset, the Design Studio's settings) under one of its members. The other
// members are parsed; the document itself is only looked at for its kind, and is written later
// straight from the body's text. However large it is, the memory it takes is its text and a write
// buffer, never its parsed form, which is many times larger. Reading and writing are blocking
// (the whole text is parsed, the file is flushed to disk): callers run them on a worker thread.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"

namespace velmora::customer {

class BodyDocument {
 public:
  // Reads `text`, keeping it for the write. Throws what parse_json throws for text that is not
  // JSON or lies beyond its limits (ValueError, JsonLimitError); `where` names the text in them.
  BodyDocument(std::string text, std::string member, std::string_view where = "the request body");

  // The body is a JSON object (else it has no members).
  bool is_object() const { return object_; }
  // Its members other than the document's, in the order received.
  const Json& members() const { return members_; }
  // The kind of the document's value (a name given twice: its last value), none without it.
  std::optional<Json::value_t> document_type() const { return type_; }

  // Writes the document in the customer file form (to_file_text's: indent 2, every character
  // beyond ASCII escaped, one closing line break) to `target`, atomically. Members are written
  // in the order received, a name repeated inside the document included (a JSON reader takes its
  // last value, as the parsed form would). Throws OsError; requires a document.
  void write_document(const std::filesystem::path& target) const;

 private:
  std::string text_;
  std::string member_;
  bool object_ = false;
  Json members_ = Json::object();
  std::optional<Json::value_t> type_;
  int occurrences_ = 0;  // how often the document's name came at the top level
};

}  // namespace velmora::customer
