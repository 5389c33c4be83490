#include "customer/body_document.h"

#include <functional>
#include <vector>

#include "core/atomic_file.h"

namespace velmora::customer {
namespace {

using Sax = nlohmann::json_sax<Json>;
using value_t = Json::value_t;

// The text of a parse that failed, in parse_json's words.
[[noreturn]] void fail(const std::string& fault, bool limit, std::string_view where) {
  const std::string text = "Not valid JSON in " + std::string(where) + ": " + fault;
  if (limit) throw JsonLimitError(text);
  throw ValueError(text);
}

[[noreturn]] void too_deep(std::string_view where) {
  throw JsonLimitError("JSON nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep in " +
                       std::string(where) + " is not read");
}

// The parser's events with every plain value (null, a truth value, a number, a text) as one call.
class ValueEvents : public Sax {
 public:
  bool null() override { return value(Json()); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
  bool string(string_t& v) override { return value(Json(std::move(v))); }
  bool binary(binary_t& v) override { return value(Json::binary(std::move(v))); }

 protected:
  virtual bool value(Json v) = 0;
};

// Reads the top-level object: builds every member but the document, notes the document's kind.
class Reader final : public ValueEvents {
 public:
  explicit Reader(const std::string& member) : member_(member) {}

  bool object = false;
  Json members = Json::object();
  std::optional<value_t> type;
  int occurrences = 0;
  bool deep = false;
  std::optional<std::pair<std::string, bool>> error;  // the fault and whether it is a limit

  bool start_object(std::size_t) override { return open(value_t::object); }
  bool start_array(std::size_t) override { return open(value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      top_key_ = k;
      if (k == member_) ++occurrences;
    } else if (!skipping_) {
      slot_ = &(*stack_.back())[k];
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The parser's only range error: a number too large for a double.
    error.emplace(e.what(), dynamic_cast<const Json::out_of_range*>(&e) != nullptr);
    return false;
  }

 private:
  // Where a value of a member being built goes; the top level's members come first.
  Json* place(Json v) {
    if (stack_.empty()) {
      Json& slot = members[top_key_];
      slot = std::move(v);
      return &slot;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool value(Json v) override {
    if (depth_ == 0) return false;  // the body is not an object: nothing more to learn
    if (depth_ == 1 && top_key_ == member_) {
      type = v.type();
      return true;
    }
    if (!skipping_) place(std::move(v));
    return true;
  }

  bool open(value_t kind) {
    if (depth_ == 0) {
      object = kind == value_t::object;
      depth_ = 1;
      return object;
    }
    if (++depth_ > MAX_JSON_DEPTH) {
      deep = true;
      return false;
    }
    if (depth_ == 2 && top_key_ == member_) {
      type = kind;
      skipping_ = true;
      return true;
    }
    if (!skipping_) stack_.push_back(place(kind == value_t::object ? Json::object() : Json::array()));
    return true;
  }

  bool close() {
    if (depth_ == 2 && skipping_) {
      skipping_ = false;
    } else if (depth_ > 1 && !skipping_) {
      stack_.pop_back();
    }
    --depth_;
    return true;
  }

  const std::string& member_;
  int depth_ = 0;            // open arrays and objects, the top-level object included
  std::string top_key_;      // the top-level member being read
  bool skipping_ = false;    // inside the document's value
  std::vector<Json*> stack_;  // the open containers of the member being built
  Json* slot_ = nullptr;     // where the next value of the innermost object goes
};

// Writes one JSON value in to_file_text's form from its parse events: dump(2) with every
// character beyond ASCII escaped, the scalars through the library's own serializer.
class FileForm {
 public:
  explicit FileForm(std::string& out)
      : out_(out), scalars_(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::strict) {}

  void scalar(const Json& v) {
    element();
    scalars_.dump(v, false, true, 0);
  }
  void key(std::string k) {
    element();
    scalars_.dump(Json(std::move(k)), false, true, 0);
    out_ += ": ";
    keyed_ = true;
  }
  void open(bool object) {
    element();
    out_ += object ? '{' : '[';
    levels_.push_back({object, true});
  }
  void close() {
    const Level l = levels_.back();
    levels_.pop_back();
    if (!l.empty) {
      out_ += '\n';
      out_.append(2 * levels_.size(), ' ');
    }
    out_ += l.object ? '}' : ']';
  }

 private:
  struct Level {
    bool object;
    bool empty;
  };

  // Starts the next member or element of the open container: its line and indent. A value after
  // its key is already placed.
  void element() {
    if (keyed_) {
      keyed_ = false;
      return;
    }
    if (levels_.empty()) return;  // the value itself
    Level& l = levels_.back();
    out_ += l.empty ? "\n" : ",\n";
    l.empty = false;
    out_.append(2 * levels_.size(), ' ');
  }

  std::string& out_;
  nlohmann::detail::serializer<Json> scalars_;
  std::vector<Level> levels_;
  bool keyed_ = false;
};

// Hands the events of the document's `wanted`-th value at the top level to a FileForm, and stops
// the parse after it.
class Writer final : public ValueEvents {
 public:
  Writer(const std::string& member, int wanted, FileForm& form, const std::function<void()>& flush)
      : member_(member), wanted_(wanted), form_(form), flush_(flush) {}

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      inside_ = k == member_ && ++seen_ == wanted_;
    } else if (inside_) {
      form_.key(std::move(k));
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value(Json v) override {
    if (!inside_) return true;
    form_.scalar(v);
    flush_();
    return depth_ > 1;  // a document that is a plain value ends here
  }
  bool open(bool object) {
    ++depth_;
    if (depth_ > 1 && inside_) form_.open(object);
    return true;
  }
  bool close() {
    const bool ends = inside_ && depth_ == 2;
    if (depth_ > 1 && inside_) {
      form_.close();
      flush_();
    }
    --depth_;
    return !ends;
  }

  const std::string& member_;
  const int wanted_;
  FileForm& form_;
  const std::function<void()>& flush_;
  int depth_ = 0;
  int seen_ = 0;
  bool inside_ = false;
};

constexpr std::size_t WRITE_BUFFER = 1 << 20;

}  // namespace

BodyDocument::BodyDocument(std::string text, std::string member, std::string_view where)
    : text_(std::move(text)), member_(std::move(member)) {
  Reader reader(member_);
  Json::sax_parse(text_.begin(), text_.end(), &reader, Json::input_format_t::json, true, false);
  if (reader.error) fail(reader.error->first, reader.error->second, where);
  if (reader.deep) too_deep(where);
  object_ = reader.object;
  if (!object_) return;
  members_ = std::move(reader.members);
  type_ = reader.type;
  occurrences_ = reader.occurrences;
}

void BodyDocument::write_document(const std::filesystem::path& target) const {
  if (!type_) throw ValueError("the body holds no " + member_ + " to write");
  AtomicFileWriter file(target);
  std::string out;
  out.reserve(WRITE_BUFFER + 4096);
  const std::function<void()> flush = [&] {
    if (out.size() >= WRITE_BUFFER) {
      file.write(out);
      out.clear();
    }
  };
  FileForm form(out);
  Writer writer(member_, occurrences_, form, flush);
  Json::sax_parse(text_.begin(), text_.end(), &writer, Json::input_format_t::json, true, false);
  out += '\n';
  file.write(out);
  file.commit();
}

}  // namespace velmora::customer
