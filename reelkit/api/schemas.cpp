#include "reelkit/api/schemas.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <functional>
#include <limits>
#include <map>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "reelkit/util/names.h"
#include "reelkit/util/text.h"

namespace reelkit::api {

namespace {

using K = Field::Kind;

// Builders keep the tables below close to how the records read.
struct F {
  Field f;
  F(std::string name, K kind) {
    f.name = std::move(name);
    f.kind = kind;
  }
  F& req() { f.required = true; return *this; }
  F& null() { f.nullable = true; return *this; }
  F& def(json v) { f.default_value = std::move(v); return *this; }
  F& len(std::optional<size_t> lo, std::optional<size_t> hi) { f.min_len = lo; f.max_len = hi; return *this; }
  F& ge(double v) { f.ge = v; return *this; }
  F& gt(double v) { f.gt = v; return *this; }
  F& le(double v) { f.le = v; return *this; }
  F& one_of(std::vector<std::string> c) { f.choices = std::move(c); return *this; }
  F& match(std::string p) { f.pattern = std::move(p); return *this; }
  F& items(K kind, const Record* rec = nullptr) {
    f.item = std::make_shared<Field>();
    f.item->kind = kind;
    f.item->record = rec;
    return *this;
  }
  F& rec(const Record* r) { f.record = r; return *this; }
  // For a list, its items are the paths.
  F& path() {
    (f.item ? f.item->path : f.path) = true;
    return *this;
  }
  F& display_name() { f.display_name = true; return *this; }
  F& folder() { f.path = f.folder = true; return *this; }
  operator Field() const { return f; }
};

F text(std::string n) { return F(std::move(n), K::Text); }
F integer(std::string n) { return F(std::move(n), K::Integer); }
F number(std::string n) { return F(std::move(n), K::Number); }
F boolean(std::string n) { return F(std::move(n), K::Boolean); }
F choice(std::string n, std::vector<std::string> c) { return F(std::move(n), K::Choice).one_of(std::move(c)); }
F list(std::string n, K item, const Record* rec = nullptr) { return F(std::move(n), K::List).items(item, rec); }

struct Registry {
  std::map<std::string, Record> by_name;
  std::vector<const Record*> ordered;
  Record& add(std::string name, std::vector<Field> fields) {
    Record& r = by_name[name];
    r.name = name;
    r.fields = std::move(fields);
    ordered.push_back(&r);
    return r;
  }
};

const Registry& registry() {
  static const Registry reg = [] {
    Registry g;
    const std::vector<std::string> auto_on_off = {"auto", "on", "off"};
    g.add("AddMedia", {list("paths", K::Text).req().len(1, 5000).path(),
                       text("show_label").null().len({}, 120).display_name()});
    g.add("ShowLabel", {text("label").null().len({}, 120).display_name(), list("paths", K::Text).null().path()});
    g.add("RemoveFile", {text("path").req().path()});
    g.add("StorageMove", {text("folder").null().folder(), boolean("default").def(false)});
    g.add("IsolateVocals", {text("path").req().path(), number("start_sec").def(0.0).ge(0),
                            number("end_sec").null().gt(0), text("folder").null().folder()});
    g.add("CreateLibrary", {text("path").req().path(), text("name").null().display_name(),
                            text("show_label").null().len({}, 120).display_name()});
    g.add("MoveLibrary", {text("path").req().path()});
    g.add("PreferencesBody",
          {text("whisper_model").null().len({}, 64), boolean("fast_indexing").null(),
           choice("describe_shots", auto_on_off).null(), choice("find_characters", auto_on_off).null(),
           text("processor").null().match(R"(^(auto|cpu|gpu:\d{1,2})$)"),
           choice("search_models", {"auto", "enhanced", "standard"}).null(),
           choice("scan_order", {"everything", "dialogue_first"}).null()});
    g.add("CharacterUpdate", {text("name").null().len(1, 80).display_name(), text("tag").null().len({}, 200), boolean("hidden").null()});
    g.add("MergeBody", {text("into").req()});
    const Record& offer = g.add("OfferAnswer", {text("group_id").req(), choice("answer", {"yes", "no", "name"}).req(),
                                                text("name").null().len({}, 80).display_name()});
    g.add("OffersAnswers", {list("answers", K::Record, &offer).req().len(1, 500)});
    g.add("FacesMove", {list("face_ids", K::Text).req().len(1, 1000), text("character_id").null(),
                        boolean("new").def(false), text("new_name").null().len({}, 80).display_name()});
    g.add("QueueOrder", {list("order", K::Text).req().len({}, 100000)});
    g.add("FaceUpdate", {text("character_id").null().req()});
    g.add("RestoreBackup", {text("name").req().len(1, 200)});
    const Record& clip = g.add("ExportClip", {text("asset_id").req(), number("start_sec").req().ge(0),
                                              number("end_sec").null(), text("label").def("").len({}, 300)});
    g.add("ClipBody", {text("asset_id").req(), number("start_sec").req().ge(0), number("end_sec").req().gt(0),
                       boolean("keep").def(false)});
    g.add("RemoveModels", {list("ids", K::Text).req().len(1, 500)});
    g.add("ExportBody", {list("clips", K::Record, &clip).req().len(1, 1000), choice("format", {"xml", "edl"}).def("xml"),
                         text("name").def("").len({}, 200).display_name(), text("folder").null().folder(),
                         boolean("audio").def(true),
                         choice("editor", {"premiere", "resolve"}).def("premiere")});
    g.add("ResolvePicksBody", {list("clips", K::Record, &clip).req().len(1, 1000), boolean("audio").def(true)});
    g.add("FeedbackBody", {text("search_id").req().len(1, 64), text("key").req().len(1, 300),
                           choice("verdict", {"right", "wrong", "unsure", "clear", "used"}).req()});
    g.add("ImageSearchBody", {text("image").req().len(1, 40000000), text("library_id").null(),
                              integer("limit").def(30).ge(1).le(100), text("show").null(), text("file").null(),
                              boolean("action").def(false)});
    g.add("ImprovementBody", {text("stage").req().len(1, 40), text("library_id").null()});
    g.add("PickShowBody", {integer("anilist_id").req().ge(1), text("title").req().len(1, 300).display_name(),
                           list("other_titles", K::Text).def(json::array()).len({}, 50)});
    g.add("NameAsBody", {text("cast_id").req().len(1, 100)});
    g.add("EditCopyBody", {text("asset_id").req().len(1, 100)});
    g.add("TestSearchBody", {text("query").req().len(1, 500), choice("kind", {"visual", "dialogue"}).req(),
                             text("asset_id").req().len(1, 100), number("start_sec").req().ge(0),
                             number("end_sec").req().ge(0)});
    g.add("FacesBody", {boolean("on").req()});
    g.add("AudioPrefBody", {choice("pref", {"original", "dub"}).req()});
    return g;
  }();
  return reg;
}

std::string fmt_number(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return util::py_float_repr(v);
}

std::string plural(size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// An error entry shows the refused input, but never a large part of the body: a body of many
// megabytes would otherwise be copied into the answer (and deep values copied recursively).
// Long texts are cut at a character boundary; large or deep lists and objects are replaced by
// a note. The count walks an explicit stack and stops early, so it costs little on any value.
constexpr size_t kMaxInputBytes = 4096;
constexpr size_t kMaxInputNodes = 256;

// Lists and objects of the body being validated that the parse kept only in part (see
// BodyBuilder below), each with the number of items it had (lists; 0 for objects). They are
// named by the storage of their items, which stays where it is however the value holding it
// moves. Set for the length of one validate_body on its thread; none outside it.
using Oversized = std::unordered_map<const void*, size_t>;
thread_local const Oversized* t_oversized = nullptr;

const void* items_of(const json& v) {
  if (v.is_array()) return &v.get_ref<const json::array_t&>();
  if (v.is_object()) return &v.get_ref<const json::object_t&>();
  if (v.is_string()) return &v.get_ref<const std::string&>();
  return nullptr;
}

bool kept_in_part(const json* v) { return t_oversized && v->is_structured() && t_oversized->count(items_of(*v)) != 0; }

// A text of a declared field that was sent longer than the field's limit and read only in
// part (its start, for the error entry).
bool cut_text(const json& v) { return t_oversized && v.is_string() && t_oversized->count(items_of(v)) != 0; }

// The number of items a list had in the body.
size_t items_sent(const json& list) {
  if (t_oversized)
    if (auto it = t_oversized->find(items_of(list)); it != t_oversized->end()) return it->second;
  return list.size();
}

json bounded_input(const json& input) {
  if (input.is_string()) {
    const std::string& text = input.get_ref<const std::string&>();
    if (text.size() <= kMaxInputBytes) return input;
    size_t cut = kMaxInputBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
  }
  if (!input.is_structured()) return input;
  size_t nodes = 0, bytes = 0;
  std::vector<const json*> stack{&input};
  while (!stack.empty()) {
    const json* v = stack.back();
    stack.pop_back();
    if (++nodes > kMaxInputNodes || kept_in_part(v)) return "(too large to show)";
    if (v->is_string()) bytes += v->get_ref<const std::string&>().size();
    if (v->is_object() && v->size() + nodes > kMaxInputNodes) return "(too large to show)";
    if (v->is_object())
      for (const auto& [key, item] : v->items()) {
        bytes += key.size();
        stack.push_back(&item);
      }
    if (v->is_array())
      for (const auto& item : *v) stack.push_back(&item);
    if (bytes > kMaxInputBytes) return "(too large to show)";
  }
  return input;
}

void problem(json& errors, const char* type, const json& loc, const std::string& msg, const json& input,
             json ctx = nullptr) {
  util::json e = {{"type", type}, {"loc", loc}, {"msg", msg}, {"input", bounded_input(input)}};
  if (!ctx.is_null()) e["ctx"] = std::move(ctx);
  errors.push_back(std::move(e));
}

// C0 and C1 controls and DEL. Read in place: a wide copy would cost four times the text.
bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const char32_t c = util::next_code_point(s, i);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

json with(const json& loc, const json& part) {
  json out = loc;
  out.push_back(part);
  return out;
}

void check_number_limits(const Field& f, double v, const json& value, const json& loc, json& errors) {
  if (f.ge && v < *f.ge)
    problem(errors, "greater_than_equal", loc, "Input should be greater than or equal to " + fmt_number(*f.ge), value,
            json{{"ge", *f.ge}});
  if (f.gt && !(v > *f.gt))
    problem(errors, "greater_than", loc, "Input should be greater than " + fmt_number(*f.gt), value, json{{"gt", *f.gt}});
  if (f.le && v > *f.le)
    problem(errors, "less_than_equal", loc, "Input should be less than or equal to " + fmt_number(*f.le), value,
            json{{"le", *f.le}});
}

json check(const Field& f, json& value, const json& loc, json& errors);

// Fills the record from `value`, whose accepted parts are moved into the result rather than
// copied (a body's texts can be tens of megabytes).
json check_record(const Record& rec, json& value, const json& loc, json& errors) {
  if (!value.is_object()) {
    problem(errors, "model_attributes_type", loc, "Input should be a valid dictionary or object to extract fields from",
            value);
    return nullptr;
  }
  // A missing field shows the object as it was sent, so it is taken before any field moves out.
  json shown;
  for (const auto& f : rec.fields)
    if (f.required && value.find(f.name) == value.end()) {
      shown = bounded_input(value);
      break;
    }
  json out = json::object();
  // Room for every field at once: the object's list of members copies what it holds each time it
  // grows (its keys are const), a body's long texts among them.
  out.get_ref<json::object_t&>().reserve(rec.fields.size());
  for (const auto& f : rec.fields) {
    json floc = with(loc, f.name);
    auto it = value.find(f.name);
    if (it == value.end()) {
      if (f.required)
        problem(errors, "missing", floc, "Field required", shown);
      else
        out[f.name] = f.default_value;
      continue;
    }
    out[f.name] = check(f, *it, floc, errors);
  }
  return out;
}

json check(const Field& f, json& value, const json& loc, json& errors) {
  if (value.is_null()) {
    if (f.nullable) return nullptr;
  }
  switch (f.kind) {
    case K::Text:
    case K::Choice: {
      if (!value.is_string()) {
        problem(errors, "string_type", loc, "Input should be a valid string", value);
        return nullptr;
      }
      const std::string& s = value.get_ref<const std::string&>();
      if (f.kind == K::Choice) {
        if (std::find(f.choices.begin(), f.choices.end(), s) == f.choices.end()) {
          std::string expected;
          for (size_t i = 0; i < f.choices.size(); ++i) {
            expected += (i == 0 ? "" : (i + 1 == f.choices.size() ? " or " : ", ")) + ("'" + f.choices[i] + "'");
          }
          problem(errors, "literal_error", loc, "Input should be " + expected, value, json{{"expected", expected}});
        }
        return std::move(value);
      }
      // The length first, counted in place on the text as it is checked (a name without the
      // white space around it): a text past its limit is refused for that alone, before
      // anything copies it or reads it as wide characters. A 27 MB name cost nine times its
      // size here before its 200 characters were counted. A long one was read only in part
      // (BodyReader below), and is refused for what it was sent as.
      if (f.max_len &&
          (cut_text(value) || util::char_count(f.display_name ? util::strip_view(s) : std::string_view(s)) > *f.max_len)) {
        problem(errors, "string_too_long", loc, "String should have at most " + plural(*f.max_len, "character"), value,
                json{{"max_length", *f.max_len}});
        return nullptr;
      }
      std::string trimmed = f.display_name ? util::strip(s) : std::string();
      const bool unfit_name = f.display_name && util::unfit_in_name(trimmed);
      if (f.display_name && !unfit_name && util::shows_nothing(trimmed)) trimmed.clear();
      const std::string& checked = f.display_name ? trimmed : s;
      if (f.min_len && util::char_count(checked) < *f.min_len)
        problem(errors, "string_too_short", loc,
                "String should have at least " + plural(*f.min_len, "character"), value,
                json{{"min_length", *f.min_len}});
      // A whole-value match: "$" alone would also accept a value that ends in a line end.
      if (f.pattern && !util::Regex(*f.pattern).fullmatch(s))
        problem(errors, "string_pattern_mismatch", loc, "String should match pattern '" + *f.pattern + "'", value,
                json{{"pattern", *f.pattern}});
      if (f.path && has_control(s))
        problem(errors, "value_error", loc, "Value error, a path can't hold control characters", value);
      else if (f.folder && util::unfit_folder(s))
        problem(errors, "value_error", loc,
                "Value error, a folder can't hold line breaks, direction marks, zero-width or other invisible "
                "characters, nor a part that shows nothing",
                value);
      if (unfit_name)
        problem(errors, "value_error", loc,
                "Value error, a name can't hold control characters, line breaks, direction marks, zero-width or "
                "other invisible characters",
                value);
      return f.display_name ? json(trimmed) : std::move(value);
    }
    case K::Integer: {
      bool whole_float = value.is_number_float() && std::isfinite(value.get<double>()) &&
                         value.get<double>() == std::floor(value.get<double>());
      // Integer fields hold 64-bit signed values; a larger whole number would wrap, so it is
      // refused instead of reaching the route as another number.
      bool too_wide = (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)) ||
                      (whole_float && !(value.get<double>() >= -0x1p63 && value.get<double>() < 0x1p63));
      if (too_wide) {
        problem(errors, "int_parsing_size", loc, "Unable to parse input string as an integer, exceeded maximum size",
                value);
        return nullptr;
      }
      if (!value.is_number_integer() && !whole_float) {
        problem(errors, value.is_number_float() ? "int_from_float" : "int_type", loc,
                value.is_number_float() ? "Input should be a valid integer, got a number with a fractional part"
                                        : "Input should be a valid integer",
                value);
        return nullptr;
      }
      json as_int = value.is_number_integer() ? value : json(static_cast<int64_t>(value.get<double>()));
      check_number_limits(f, value.get<double>(), value, loc, errors);
      return as_int;
    }
    case K::Number: {
      if (!value.is_number()) {
        problem(errors, "float_type", loc, "Input should be a valid number", value);
        return nullptr;
      }
      check_number_limits(f, value.get<double>(), value, loc, errors);
      return json(value.get<double>());
    }
    case K::Boolean: {
      if (!value.is_boolean()) {
        problem(errors, "bool_type", loc, "Input should be a valid boolean", value);
        return nullptr;
      }
      return value;
    }
    case K::List: {
      if (!value.is_array()) {
        problem(errors, "list_type", loc, "Input should be a valid list", value);
        return nullptr;
      }
      const size_t n = items_sent(value);
      if (f.min_len && n < *f.min_len)
        problem(errors, "too_short", loc,
                "List should have at least " + plural(*f.min_len, "item") + " after validation, not " + std::to_string(n),
                value, json{{"field_type", "List"}, {"min_length", *f.min_len}, {"actual_length", n}});
      if (f.max_len && n > *f.max_len) {
        problem(errors, "too_long", loc,
                "List should have at most " + plural(*f.max_len, "item") + " after validation, not " + std::to_string(n),
                value, json{{"field_type", "List"}, {"max_length", *f.max_len}, {"actual_length", n}});
        return nullptr;
      }
      json out = json::array();
      for (size_t i = 0; i < value.size(); ++i) out.push_back(check(*f.item, value[i], with(loc, i), errors));
      return out;
    }
    case K::Record:
      return check_record(*f.record, value, loc, errors);
  }
  return nullptr;
}

}  // namespace

json validate_value(const Field& field, const json& value, const json& loc, json& errors) {
  json copy = value;
  return check(field, copy, loc, errors);
}

namespace {

// The parser's message quotes the bytes it last read, which may end inside a character: the
// message goes into a JSON answer, so it must stay valid UTF-8.
std::string message_text(const std::string& what) {
  if (util::is_valid_utf8(what)) return what;
  std::string out = what;
  for (char& c : out)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  return out;
}

// The parser's message with the column it names counted in the body: it counts the bytes of its
// line that it was given, and a text passed over in part (which holds no line break) leaves
// that many bytes out. `byte` is where the parser stopped in the body.
std::string column_in_body(std::string what, std::string_view body, size_t byte) {
  static constexpr std::string_view kColumn = ", column ";
  const size_t at = what.find(kColumn);
  if (at == std::string::npos) return what;
  size_t end = at + kColumn.size();
  while (end < what.size() && what[end] >= '0' && what[end] <= '9') ++end;
  size_t column = 0;  // the parser starts a line's count again after its line break
  if (byte >= body.size() || body[byte] != '\n') {
    const size_t line_break = byte == 0 ? std::string_view::npos : body.rfind('\n', byte - 1);
    column = byte + 1 - (line_break == std::string_view::npos ? 0 : line_break + 1);
  }
  what.replace(at + kColumn.size(), end - at - kColumn.size(), std::to_string(column));
  return what;
}

// One character of a string of a JSON text, read at `i` (past the string's opening quote, or
// past the character before), as the JSON reader reads it: `i` moves past it, and `cp` and
// `bytes` say what it decodes to. `end` at the closing quote and `refused` at anything the
// reader refuses (the end of the text, a control character, an unknown escape, a surrogate
// without its pair), `i` then left where it stands. The text is valid UTF-8.
enum class TextStep { read, end, refused };

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape at `at` (its backslash), or -1.
long escaped_unit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    const int d = hex_digit(text[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

TextStep next_text_char(std::string_view text, size_t& i, char32_t& cp, size_t& bytes) {
  if (i >= text.size()) return TextStep::refused;
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == '"') return TextStep::end;
  if (c < 0x20) return TextStep::refused;
  if (c != '\\') {
    size_t next = i;
    cp = util::next_code_point(text, next);
    bytes = next - i;
    i = next;
    return TextStep::read;
  }
  if (i + 1 >= text.size()) return TextStep::refused;
  const char e = text[i + 1];
  if (e != 'u') {
    static constexpr std::string_view kEscapes = "\"\\/bfnrt";
    if (kEscapes.find(e) == std::string_view::npos) return TextStep::refused;
    static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
    cp = static_cast<unsigned char>(kMeant[kEscapes.find(e)]);
    bytes = 1;
    i += 2;
    return TextStep::read;
  }
  const long unit = escaped_unit(text, i);
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return TextStep::refused;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    const long low = escaped_unit(text, i + 6);
    if (low < 0xDC00 || low > 0xDFFF) return TextStep::refused;
    cp = static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    bytes = 4;
    i += 12;
    return TextStep::read;
  }
  cp = static_cast<char32_t>(unit);
  bytes = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
  i += 6;
  return TextStep::read;
}

// A string of the body longer than anything an error entry shows of a text (kMaxInputBytes and
// the next character's start, as decoded), found before the body is parsed.
struct LongText {
  size_t open = 0;      // its opening quote
  size_t close = 0;     // its closing quote
  size_t keep_end = 0;  // where its decoded start passes kMaxInputBytes + 4 bytes, at a character's end
  size_t chars = 0;     // its characters, decoded
  bool key = false;     // it names an object's member
};

// What the body's text says before it is parsed: where its nesting first passes the deepest a
// body may have (npos when it does not), and its long strings in order. A string the JSON reader
// would refuse ends the list (the parse fails there; nothing after it is read), and the strings
// after it are then passed over as the nesting count has always done, escapes by one character.
struct BodyScan {
  size_t too_deep_at = std::string_view::npos;
  std::vector<LongText> long_texts;
};

BodyScan scan_body(std::string_view text, size_t depth_limit) {
  BodyScan out;
  size_t depth = 0;
  bool listing = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const size_t open = i++;
      if (listing) {
        LongText t;
        t.open = open;
        t.keep_end = std::string_view::npos;
        size_t decoded = 0, bytes = 0;
        char32_t cp = 0;
        TextStep step;
        while (true) {
          if (i < text.size()) {
            // Plain bytes, most of any long text, are counted here a byte at a time; escapes,
            // the closing quote and what the reader refuses go the long way.
            const unsigned char b = static_cast<unsigned char>(text[i]);
            const bool starts = (b & 0xC0) != 0x80;
            if (t.keep_end == std::string_view::npos && decoded >= kMaxInputBytes + 4 && starts) t.keep_end = i;
            if (b >= 0x20 && b != '"' && b != '\\') {
              t.chars += starts ? 1 : 0;
              ++decoded;
              ++i;
              continue;
            }
          }
          if ((step = next_text_char(text, i, cp, bytes)) != TextStep::read) break;
          ++t.chars;
          decoded += bytes;
        }
        if (step == TextStep::end) {
          if (t.keep_end < i) {
            t.close = i;
            size_t after = i + 1;
            while (after < text.size() && std::strchr(" \t\r\n", text[after]) && text[after] != 0) ++after;
            t.key = after < text.size() && text[after] == ':';
            out.long_texts.push_back(t);
          }
          continue;
        }
        listing = false;
      }
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > depth_limit) {
        out.too_deep_at = i;
        return out;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return out;
}

bool py_space(char32_t c) {
  std::string one;
  util::append_utf8(one, c);
  return util::strip_view(one).empty();
}

// The characters of a long text without the white space around it, as a name's are counted,
// counted only until they pass `limit`.
size_t name_chars(const LongText& t, std::string_view text, size_t limit) {
  size_t i = t.open + 1, seen = 0, shown = 0, bytes = 0;
  char32_t cp = 0;
  while (shown <= limit && next_text_char(text, i, cp, bytes) == TextStep::read) {
    const bool space = py_space(cp);
    if (space && seen == 0) continue;
    ++seen;
    if (!space) shown = seen;
  }
  return shown;
}

// Builds a JSON body as its record can use it, from the parser's events, so that a body costs a
// small multiple of its size however it is shaped. A whole document costs tens of bytes per
// value (a body of 200,000 small objects, 9 MiB, took some 400 MB), and most of what a hostile
// or mistaken body holds is never read: keys the record does not declare, list items past the
// longest list a field takes, values of the wrong kind. Validation reads only
//   - the declared fields, whole when their kind fits (texts, numbers, lists of the declared
//     items, nested records), and a list's item count;
//   - for any other value, what its error entry shows (bounded_input): the value itself when it
//     is small, else "(too large to show)", or a text's first kMaxInputBytes bytes.
// So declared values are kept whole; a list field keeps its first max(max_len, kMaxInputNodes)
// items and counts the rest; everything else is kept only while the value it belongs to is
// still small enough to show (kMaxInputNodes values, kMaxInputBytes bytes). A value at a
// declared place (a field's, a list item's, the body itself) that lost anything is noted in the
// Oversized table, which bounded_input and the list length read. A value only shown, inside
// another, that lost anything goes whole: the value around it shows as too large while it
// stands, so its member (or list) is noted as lost instead, and what it took of the budget is
// free for its siblings.
//
// A key sent twice keeps its last value, in the place of its first, as a whole document does.
// Notes are made when a list or object is complete and are named by its own storage, so they
// belong to that value and to no other put in its place later; when a key comes again, its
// earlier value goes with the notes of everything in it and with what it took of the budget. A
// member that was lost holds its place with a null until its key comes again (at most as many
// as a value that is shown has members, beyond which the object is too large to show whatever
// follows). The result validates exactly as the whole document would. An error entry's input
// differs in one case only, and then shows as too large: where the earlier values of keys sent
// again, each small enough, left no room together for a sibling in a value that is only shown.
//
// What is kept is estimated as it grows and taken from the request's share of the body budget
// (Request::charge_body_memory) a mebibyte at a time; a refusal there ends the parse. Values
// let go of when their key comes again stay counted.
class BodyBuilder {
 public:
  BodyBuilder(const Record& record, const std::function<void(size_t)>& charge) : record_(record), charge_(charge) {}

  bool null() { return scalar(json(nullptr), 0); }
  bool boolean(bool v) { return scalar(json(v), 0); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v), 0); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v), 0); }
  bool number_float(json::number_float_t v, const std::string&) { return scalar(json(v), 0); }
  bool binary(json::binary_t&) { return scalar(json(nullptr), 0); }  // never in a JSON text
  bool string(std::string& text) {
    const bool cut = std::exchange(cut_, false);
    Slot slot = next_slot();
    if (slot.drop) return true;
    // A text where none belongs is only ever shown, cut at kMaxInputBytes: the bytes up to
    // there and the next character's start decide the cut. The reader passes over the rest of
    // a long one already (BodyReader); this cuts what it did not.
    const bool read = slot.field && (slot.field->kind == K::Text || slot.field->kind == K::Choice);
    if (!read && text.size() > kMaxInputBytes + 4) {
      text.resize(kMaxInputBytes + 4);
      text.shrink_to_fit();
    }
    const size_t bytes = text.size();
    json* placed = scalar_in(slot, json(std::move(text)), bytes);
    // A text read for its field and passed over in part was sent past the field's limit.
    if (placed && cut && read) marks_[items_of(*placed)] = 0;
    return true;
  }
  // The long text the reader has come to: whether it is read whole, which only a declared text
  // field does, for a text its limit admits. Any other (a member's name, a text of a field of
  // another kind or of a choice, one nothing declares, or one past its field's limit) is only
  // ever shown, or refused for its length, and its start is all that is read of it.
  bool keeps_whole(const LongText& t, std::string_view text) const {
    if (t.key || frames_.empty()) return false;
    const Frame& f = frames_.back();
    if (f.dropped) return false;
    const Field* field = nullptr;
    if (f.array) {
      if (f.item && f.count < f.keep) field = f.item;
    } else if (!f.key_dropped) {
      field = f.key_field;
    }
    if (!field || field->kind != K::Text) return false;
    if (!field->max_len) return true;
    return (field->display_name ? name_chars(t, text, *field->max_len) : t.chars) <= *field->max_len;
  }
  // The next text comes in part: the reader passed over the rest of it.
  void cut_next() { cut_ = true; }
  bool start_object(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(true); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    cut_ = false;  // a name cut short is no declared field's, as whole it would be none either
    Frame& f = frames_.back();
    end_member(f);
    f.key = std::move(name);
    f.key_field = nullptr;
    f.key_dropped = f.dropped;
    f.at.reset();
    f.in_member = false;
    if (f.dropped) return true;
    if (f.record)
      for (const auto& field : f.record->fields)
        if (field.name == f.key) f.key_field = &field;
    if (!f.key_field && f.for_good) {
      // Too large to show whatever follows: nothing more of it is kept.
      f.key_dropped = true;
      return true;
    }
    if (auto at = find_member(f, f.key)) {
      f.at = at;
      forget(f, *at);
    }
    f.in_member = true;
    f.start = *f.budget;
    if (f.key_field) return true;
    // A key nothing reads: kept while the object is small enough to show.
    if (!spend(f.budget, 0, f.key.size())) {
      lose_member(f);
      f.key_dropped = true;
    }
    return true;
  }
  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception& e) {
    throw e;  // as json::parse would: the caller turns it into the problem entry
  }

  // The built value, moved into `out`, and the table of its lists and objects kept in part.
  Oversized finish(json& out) {
    if (charge_ && pending_) charge_(pending_);
    pending_ = 0;
    out = std::move(root_);
    return std::move(marks_);
  }

 private:
  // What shown values may still cost: one per value or object that is kept only for its error
  // entry.
  struct Budget {
    size_t nodes = 0, bytes = 0;
  };
  // A member of an object being built. Members are gathered beside the object and moved into
  // it when it is complete: the object's own list of members copies every value it holds each
  // time it grows (its keys are const, so its items cannot be moved), which would give kept
  // values new storage and copy long texts over and over.
  struct Member {
    std::string key;
    json value;
    Budget cost;        // what its key and value took from the object's budget
    bool lost = false;  // its value was not kept
  };
  struct Frame {
    json* node = nullptr;              // the list or object being built
    bool array = false;
    bool dropped = false;              // nothing of it is kept
    const Record* record = nullptr;    // an object read as this record
    const Field* item = nullptr;       // a list read as this field's items
    size_t count = 0, keep = std::numeric_limits<size_t>::max();  // a list's items: seen, kept at most
    std::shared_ptr<Budget> budget;    // what the shown-only values under it count against
    bool shown_only = false;           // a value only shown, inside another value only shown
    bool lost_items = false;           // a list left an item out (for good: items never come again)
    // An object's members, in the order they came; a look-up by key once there are many.
    std::vector<Member> members;
    std::unordered_map<std::string, size_t> index;
    size_t lost = 0, lost_bytes = 0;   // members whose value was not kept, and their keys' bytes
    bool for_good = false;             // lost more than a shown value holds: too large whatever follows
    // The member being read: its key, the declared field of that key, where it stands in the
    // object (none until it is put there), and the budget before it.
    std::string key;
    const Field* key_field = nullptr;
    bool key_dropped = false;
    bool in_member = false;
    std::optional<size_t> at;
    Budget start;
  };
  // Frames move when the stack grows, and so must the values their members hold: a copy would
  // leave the frames above pointing at the values it replaced.
  static_assert(std::is_nothrow_move_constructible_v<Frame>);
  // Where the next value goes and how it is read.
  struct Slot {
    bool drop = false;
    bool root = false;
    const Field* field = nullptr;    // the declared field (or list item) this value is
    std::shared_ptr<Budget> budget;  // a shown-only value: the budget it counts against (none: its own)
  };

  // Members looked for one by one up to this many; a table beyond.
  static constexpr size_t kIndexFrom = 8;

  Slot next_slot() {
    Slot slot;
    if (frames_.empty()) {
      slot.root = true;
      return slot;
    }
    Frame& f = frames_.back();
    if (f.dropped) {
      slot.drop = true;
    } else if (f.array) {
      if (f.item && f.count >= f.keep) {
        slot.drop = true;
        f.lost_items = true;
      } else if (f.item) {
        slot.field = f.item;
      } else if (f.lost_items) {
        slot.drop = true;  // a list only shown, already too large to show
      } else {
        slot.budget = f.budget;
      }
      ++f.count;
    } else if (f.key_dropped) {
      slot.drop = true;
    } else if (f.key_field) {
      slot.field = f.key_field;
    } else {
      slot.budget = f.budget;
    }
    return slot;
  }

  // Counts a shown-only value against its budget; false, counting nothing, when that would
  // leave it too large to show.
  static bool spend(const std::shared_ptr<Budget>& budget, size_t nodes, size_t bytes) {
    if (!budget) return true;
    if (budget->nodes + nodes > kMaxInputNodes + 1 || budget->bytes + bytes > kMaxInputBytes + 4) return false;
    budget->nodes += nodes;
    budget->bytes += bytes;
    return true;
  }

  void cost(size_t bytes) {
    // A value, its place in a list or object, and the text it holds, with the allocator's
    // rounding: an estimate on the high side.
    pending_ += 64 + (bytes > 15 ? bytes + 16 : 0);
    if (charge_ && pending_ >= (1u << 20)) {
      charge_(pending_);
      pending_ = 0;
    }
  }

  static std::optional<size_t> find_member(const Frame& f, const std::string& key) {
    if (!f.index.empty()) {
      auto it = f.index.find(key);
      if (it == f.index.end()) return std::nullopt;
      return it->second;
    }
    for (size_t i = 0; i < f.members.size(); ++i)
      if (f.members[i].key == key) return i;
    return std::nullopt;
  }

  // Adds the current key to the object with `value`; returns where the value is.
  static json& add_member(Frame& f, json value) {
    f.members.push_back(Member{f.key, std::move(value), {}, false});
    f.at = f.members.size() - 1;
    if (!f.index.empty())
      f.index.emplace(f.key, *f.at);
    else if (f.members.size() > kIndexFrom)
      for (size_t i = 0; i < f.members.size(); ++i) f.index.emplace(f.members[i].key, i);
    return f.members.back().value;
  }

  // The key of member `at` came again: its earlier value goes, with what it took of the budget
  // and the notes of what it and the values in it lost.
  void forget(Frame& f, size_t at) {
    Member& m = f.members[at];
    f.budget->nodes -= std::min(f.budget->nodes, m.cost.nodes);
    f.budget->bytes -= std::min(f.budget->bytes, m.cost.bytes);
    m.cost = {};
    if (m.lost) {
      m.lost = false;
      --f.lost;
      f.lost_bytes -= f.key.size();
    }
    discard(m.value);
  }

  // Lets go of a kept value with the notes of what the lists and objects in it lost: their
  // storage may be used again.
  void discard(json& value) {
    if (!marks_.empty()) {
      std::vector<const json*> stack{&value};
      while (!stack.empty()) {
        const json* v = stack.back();
        stack.pop_back();
        if (!v->is_structured() && !v->is_string()) continue;
        marks_.erase(items_of(*v));
        if (v->is_string()) continue;
        if (v->is_object())
          for (const auto& [k, item] : v->items()) stack.push_back(&item);
        else
          for (const auto& item : *v) stack.push_back(&item);
      }
    }
    value = nullptr;
  }

  // The value of the current member of `f` is not kept, or lost part of what it holds: what the
  // member took of the budget goes back, and a null holds its place for a later value of the
  // same key.
  void lose_member(Frame& f) {
    *f.budget = f.start;
    if (!f.at) {
      if (f.for_good) return;
      cost(f.key.size());
      add_member(f, nullptr);
    }
    Member& m = f.members[*f.at];
    discard(m.value);
    if (m.lost) return;
    m.lost = true;
    ++f.lost;
    f.lost_bytes += f.key.size();
    // More keys than a shown value has members, or more of their bytes than it holds.
    if (f.lost > kMaxInputNodes || f.lost_bytes > kMaxInputBytes + 4) f.for_good = true;
  }

  // A value in `f` did not fit the budget.
  void lose(Frame& f) {
    if (f.array)
      f.lost_items = true;
    else
      lose_member(f);
  }

  // The current member of `f` is complete: what it took of the budget is noted beside it.
  void end_member(Frame& f) {
    if (f.array || !f.in_member) return;
    f.in_member = false;
    if (f.at) f.members[*f.at].cost = {f.budget->nodes - f.start.nodes, f.budget->bytes - f.start.bytes};
  }

  // Puts `value` where `slot` says; returns where it went.
  json* place(const Slot& slot, json value) {
    if (slot.root) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.array) {
      f.node->push_back(std::move(value));
      return &f.node->back();
    }
    if (f.at) {
      json& member = f.members[*f.at].value;
      member = std::move(value);
      return &member;
    }
    return &add_member(f, std::move(value));
  }

  bool scalar(json value, size_t bytes) {
    Slot slot = next_slot();
    if (slot.drop) return true;
    scalar_in(slot, std::move(value), bytes);
    return true;
  }

  // Where the value went; none when it was not kept.
  json* scalar_in(const Slot& slot, json value, size_t bytes) {
    if (slot.budget && !spend(slot.budget, 1, bytes)) {
      lose(frames_.back());
      return nullptr;
    }
    cost(bytes);
    return place(slot, std::move(value));
  }

  bool open(bool array) {
    Slot slot = next_slot();
    Frame f;
    f.array = array;
    if (slot.drop || (slot.budget && !spend(slot.budget, 1, 0))) {
      if (!slot.drop) lose(frames_.back());
      f.dropped = true;
      frames_.push_back(std::move(f));
      return true;
    }
    const Field* field = slot.field;
    if (slot.root && !array) {
      f.record = &record_;
    } else if (field && array && field->kind == K::List && field->item) {
      f.item = field->item.get();
      if (field->max_len) f.keep = std::max(*field->max_len, kMaxInputNodes);
    } else if (field && !array && field->kind == K::Record) {
      f.record = field->record;
    }
    // Shown-only values under it: a declared list's or record's own count against the one
    // budget of that list or record; anything else counts against the budget it is in, or
    // starts its own.
    f.budget = slot.budget ? slot.budget : std::make_shared<Budget>();
    f.shown_only = slot.budget != nullptr;
    if (!f.record && !f.item && !slot.budget) f.budget->nodes = 1;
    cost(0);
    f.node = place(slot, array ? json::array() : json::object());
    frames_.push_back(std::move(f));
    return true;
  }

  // A list or object is complete: an object takes its members, and either is noted when it
  // lost anything.
  bool close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    end_member(f);
    if (f.node && !f.array) {
      auto& members = f.node->get_ref<json::object_t&>();
      members.reserve(f.members.size());
      for (auto& m : f.members) members.emplace_back(std::move(m.key), std::move(m.value));
    }
    if (!f.node || !(f.array ? f.lost_items : (f.lost > 0 || f.for_good))) return true;
    if (f.shown_only) {
      // Only ever shown as part of the value around it, which then shows as too large: what is
      // left of it goes, and that value's member or list notes the loss (a member's may be
      // taken back when its key comes again).
      lose(frames_.back());
    } else {
      marks_[items_of(*f.node)] = f.array ? f.count : 0;
    }
    return true;
  }

  const Record& record_;
  const std::function<void(size_t)>& charge_;
  json root_;
  std::vector<Frame> frames_;
  Oversized marks_;
  size_t pending_ = 0;           // estimated bytes not yet taken from the budget
  bool cut_ = false;             // the text being read comes in part
};

// Hands the body to the JSON reader a character at a time, passing over the rest of each long
// text the builder does not read whole (BodyBuilder::keeps_whole) once its start is read: the
// reader would otherwise build it whole, and a copy of its every byte beside it, before anything
// could refuse it (two 40 MB labels, refused for their 300-character limit, peaked at 250 MB).
// The text's start and its closing quote are what the reader then sees, a text of its own.
// Which field a text is for is known when the reader comes to its start: the member's name or
// the list's earlier items have been handed to the builder by then.
class BodyReader {
 public:
  BodyReader(std::string_view text, const std::vector<LongText>& long_texts, BodyBuilder& builder)
      : text_(text), long_texts_(long_texts), builder_(builder),
        stop_(long_texts.empty() ? std::string_view::npos : long_texts.front().keep_end) {}

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    iterator(BodyReader* reader, size_t at) : reader_(reader), at_(at) {}
    reference operator*() const { return reader_->text_[at_]; }
    iterator& operator++() {
      if (++at_ == reader_->stop_) at_ = reader_->past(at_);
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    BodyReader* reader_;
    size_t at_;
  };
  iterator begin() { return iterator(this, 0); }  // a long text's start is never the body's
  iterator end() { return iterator(this, text_.size()); }
  // How many bytes of the body the reader did not see: its positions are this much behind.
  size_t passed_over() const { return passed_over_; }

 private:
  // The reader has come to `at`, the point past the start of the next long text (stop_): the
  // rest of that text is passed over unless the builder reads it whole.
  size_t past(size_t at) {
    const LongText& t = long_texts_[next_++];
    stop_ = next_ < long_texts_.size() ? long_texts_[next_].keep_end : std::string_view::npos;
    if (builder_.keeps_whole(t, text_)) return at;
    builder_.cut_next();
    passed_over_ += t.close - at;
    return t.close;
  }

  std::string_view text_;
  const std::vector<LongText>& long_texts_;
  BodyBuilder& builder_;
  size_t stop_;
  size_t next_ = 0;
  size_t passed_over_ = 0;
};

}  // namespace

const Record& body_record(const std::string& name) { return registry().by_name.at(name); }
const std::vector<const Record*>& all_body_records() { return registry().ordered; }

json validate_body(const Record& record, const Request& request) {
  json errors = json::array();
  const json body_loc = json::array({"body"});
  auto ctype = request.header("Content-Type");
  bool is_json = true;
  if (ctype) {
    std::string main = util::lower(util::strip(ctype->substr(0, ctype->find(';'))));
    size_t slash = main.find('/');
    std::string type = main.substr(0, slash), sub = slash == std::string::npos ? "" : main.substr(slash + 1);
    is_json = type == "application" && (sub == "json" || (sub.size() > 5 && sub.compare(sub.size() - 5, 5, "+json") == 0));
  }
  if (request.body.empty()) {
    problem(errors, "missing", body_loc, "Field required", nullptr);
    throw HttpError(422, errors);
  }
  if (!util::is_valid_utf8(request.body)) throw HttpError(400, "There was an error parsing the body");
  json value;
  Oversized kept_in_part_table;
  if (is_json) {
    // Parsed values are copied, compared and written out recursively: a body nested tens of
    // thousands deep would overflow the stack. It is refused before parsing, like other
    // malformed JSON.
    const BodyScan scan = scan_body(request.body, MAX_BODY_DEPTH);
    if (size_t at = scan.too_deep_at; at != std::string_view::npos) {
      size_t pos = util::char_count(std::string_view(request.body).substr(0, at));
      errors.push_back({{"type", "json_invalid"}, {"loc", json::array({"body", pos})}, {"msg", "JSON decode error"},
                        {"input", json::object()},
                        {"ctx", {{"error", "nesting deeper than " + std::to_string(MAX_BODY_DEPTH) + " levels"}}}});
      throw HttpError(422, errors);
    }
    BodyBuilder builder(record, request.charge_body_memory);
    BodyReader reader(request.body, scan.long_texts, builder);
    try {
      json::sax_parse(reader.begin(), reader.end(), &builder);
      kept_in_part_table = builder.finish(value);
    } catch (const json::parse_error& e) {
      // The parser counts bytes, of what it was given; clients count characters of the body.
      size_t byte = (e.byte > 0 ? e.byte - 1 : 0) + reader.passed_over();
      size_t pos = util::char_count(std::string_view(request.body).substr(0, std::min(byte, request.body.size())));
      const std::string what = reader.passed_over() ? column_in_body(e.what(), request.body, byte) : e.what();
      json entry = {{"type", "json_invalid"}, {"loc", json::array({"body", pos})}, {"msg", "JSON decode error"},
                    {"input", json::object()}, {"ctx", {{"error", message_text(what)}}}};
      errors.push_back(entry);
      throw HttpError(422, errors);
    } catch (const json::out_of_range& e) {
      // Well-formed JSON whose number does not fit a double ("1e400"): the parser refuses it
      // with another error type, which must not end the request as a server fault. The
      // message quotes the number, which locates it.
      std::string what = e.what();
      size_t open = what.find('\''), close = what.rfind('\'');
      size_t byte = 0;
      if (open != std::string::npos && close > open) {
        size_t at = request.body.find(what.substr(open + 1, close - open - 1));
        if (at != std::string::npos) byte = at;
      }
      size_t pos = util::char_count(std::string_view(request.body).substr(0, byte));
      json entry = {{"type", "json_invalid"}, {"loc", json::array({"body", pos})}, {"msg", "JSON decode error"},
                    {"input", json::object()}, {"ctx", {{"error", message_text(what)}}}};
      errors.push_back(entry);
      throw HttpError(422, errors);
    }
  } else {
    // Raw text, refused below as not an object; only its start is ever shown.
    value = request.body.substr(0, kMaxInputBytes + 4);
  }
  if (value.is_null()) {
    problem(errors, "missing", body_loc, "Field required", nullptr);
    throw HttpError(422, errors);
  }
  json out;
  {
    struct Scope {
      explicit Scope(const Oversized* table) { t_oversized = table; }
      ~Scope() { t_oversized = nullptr; }
    } scope(&kept_in_part_table);
    out = check_record(record, value, body_loc, errors);
  }
  if (!errors.empty()) throw HttpError(422, errors);
  return out;
}

}  // namespace reelkit::api
