// Request bodies: every JSON body of the API declared as a record of typed, limited fields,
// and the validation that fills a record or refuses the body with 422 and a list of every
// problem found (each {"type", "loc", "msg", "input"}). Records carry no behaviour; a handler
// receives the validated body as a JSON object holding every declared field (defaults filled
// in, null where a nullable field was left out).
//
// Thread-safe: the records are built once and only read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/api/http.h"

namespace reelkit::api {

// The deepest nesting of lists and objects a JSON body may have; deeper bodies are refused
// with 422 before they are parsed.
inline constexpr size_t MAX_BODY_DEPTH = 512;

struct Record;

struct Field {
  enum class Kind { Text, Integer, Number, Boolean, Choice, List, Record };
  std::string name;
  Kind kind = Kind::Text;
  bool nullable = false;
  bool required = false;
  json default_value;                          // used when not required
  std::optional<size_t> min_len, max_len;      // characters for text, items for lists
  std::optional<double> ge, gt, le;
  std::vector<std::string> choices;
  std::optional<std::string> pattern;          // whole-value match
  // A folder or file path: a control character is refused. The system reads a path only up
  // to a NUL, so such a path would name another file than the one sent; other control
  // characters only ever come from a fault or a hostile client.
  bool path = false;
  // A name people read: trimmed first (the length limits apply to what is left, and the
  // trimmed text is what the handler gets; a name that shows nothing counts as empty), and
  // refused when it holds a character that shows nothing yet changes what is shown or stored
  // (util::unfit_in_name: controls, line breaks, and the characters Unicode marks as showing
  // nothing).
  bool display_name = false;
  // A folder the agent makes when it is missing: refused by the same rule as names, part by part
  // (util::unfit_folder), so that no folder of a name the user cannot read or type is made.
  bool folder = false;
  std::shared_ptr<Field> item;                 // list items
  const Record* record = nullptr;              // nested record (Kind::Record)
};

struct Record {
  std::string name;
  std::vector<Field> fields;
};

// The record named (e.g. "AddMedia"); throws std::out_of_range for an unknown name.
const Record& body_record(const std::string& name);
const std::vector<const Record*>& all_body_records();

// Validates a request's body against a record; returns the filled record or throws HttpError
// (422 with the problem list, 400 for a body that is not text).
json validate_body(const Record& record, const Request& request);
// The same on an already-parsed value (list items, tests). Appends problems to `errors` with
// `loc` as the location prefix; returns the filled value.
json validate_value(const Field& field, const json& value, const json& loc, json& errors);

}  // namespace reelkit::api
