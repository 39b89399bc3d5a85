#include "reelkit/api/routes/result_records.h"

#include <utility>

#include "reelkit/account/feedback.h"
#include "reelkit/api/deps.h"

namespace reelkit::api::routes {

namespace {

// As Response::json_body: compact and UTF-8 as it is.
util::DumpOptions answer_options() {
  util::DumpOptions o = util::DumpOptions::compact();
  o.ensure_ascii = false;
  return o;
}

// Records as py_dump_to writes their dictionaries with the options given: a record's members in
// the order of SearchHit::to_dict with the key last, or the members the search log keeps of it.
class RecordWriter {
 public:
  RecordWriter(std::string& text, util::DumpOptions o) : text_(text), o_(std::move(o)) {}

  void write(const search::SearchHit& h, const std::string* key) {
    open_at(h.asset_id, h.path, h.start_sec);
    number("end_sec", h.end_sec);
    text("kind", h.kind);
    text("snippet", h.snippet);
    number("score", h.score);
    text("language", h.language);
    list("linked", h.linked, [&](const search::LinkedClip& clip) {
      open_at(clip.asset_id, clip.path, clip.start_sec);
      text_ += '}';
      first_ = false;
    });
    text("shot_id", h.shot_id);
    text("thumb", h.thumb);
    text("frame_thumb", h.frame_thumb);
    text("show", h.show);
    number("episode", h.episode);
    number("motion", h.motion);
    list("characters", h.characters, [&](const std::string& c) { util::py_quote_to(text_, c, o_.ensure_ascii); });
    number("relevance", h.relevance);
    text("match", h.match);
    if (key) text("key", *key);
    text_ += '}';
  }

  // What feedback::logged_hits keeps of the record, in its order; a record without a key has
  // null there.
  void write_logged(const search::SearchHit& h, const std::string* key) {
    text_ += '{';
    first_ = true;
    if (key)
      text("key", *key);
    else
      null("key");
    text("asset_id", h.asset_id);
    number("start_sec", h.start_sec);
    number("end_sec", h.end_sec);
    text("kind", h.kind);
    text("shot_id", h.shot_id);
    text("match", h.match);
    text_ += '}';
  }

 private:
  // An object's start: the three members a record and its linked clips begin with.
  void open_at(const std::string& asset_id, const std::string& path, double start_sec) {
    text_ += '{';
    first_ = true;
    text("asset_id", asset_id);
    text("path", path);
    number("start_sec", start_sec);
  }
  template <class T, class F>
  void list(const char* n, const std::vector<T>& items, F&& item) {
    name(n);
    text_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) text_ += o_.item_separator;
      item(items[i]);
    }
    text_ += ']';
  }
  void name(const char* n) {
    if (!first_) text_ += o_.item_separator;
    first_ = false;
    text_ += '"';
    text_ += n;  // plain ASCII names: nothing to escape
    text_ += '"';
    text_ += o_.key_separator;
  }
  void text(const char* n, const std::string& v) {
    name(n);
    util::py_quote_to(text_, v, o_.ensure_ascii);
  }
  void text(const char* n, const std::optional<std::string>& v) {
    if (v)
      text(n, *v);
    else
      null(n);
  }
  void number(const char* n, double v) {
    name(n);
    util::py_dump_to(text_, json(v), o_);
  }
  void number(const char* n, const std::optional<double>& v) {
    if (v)
      number(n, *v);
    else
      null(n);
  }
  void null(const char* n) {
    name(n);
    text_ += "null";
  }

  std::string& text_;
  const util::DumpOptions o_;
  bool first_ = true;
};

}  // namespace

ResultRecords result_records(const PathMap& paths, std::vector<search::SearchHit> hits, bool keys) {
  ResultRecords out;
  out.hits = std::move(hits);
  for (auto& h : out.hits) present(paths, h);
  if (!keys) return out;
  out.keys.reserve(out.hits.size());
  // As the log stores a column's JSON: with py_dumps's own options.
  out.logged = "[";
  RecordWriter logged(out.logged, util::DumpOptions{});
  for (const auto& h : out.hits) {
    out.keys.push_back(feedback::result_key(h.asset_id, h.start_sec, h.kind));
    if (out.keys.size() > 1) out.logged += ", ";
    logged.write_logged(h, &out.keys.back());
  }
  out.logged += ']';
  return out;
}

Response json_body_with(const json& out, const ResultRecords& records, int status) {
  const util::DumpOptions o = answer_options();
  size_t pictures = 0;
  for (const auto& h : records.hits) pictures += h.thumb ? h.thumb->size() : 0;
  Response r;
  r.status = status;
  r.content_type = "application/json";
  std::string& text = r.body;
  // The thumbnails and about half a kilobyte for each record and the rest: the text is then
  // written without being moved as it grows.
  text.reserve(pictures + 512 * (records.hits.size() + 4));
  RecordWriter records_text(text, o);
  text += '{';
  bool first = true;
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (!first) text += ',';
    first = false;
    util::py_quote_to(text, it.key(), false);
    text += ':';
    if (it.key() != "results") {
      util::py_dump_to(text, it.value(), o);
      continue;
    }
    text += '[';
    for (size_t i = 0; i < records.hits.size(); ++i) {
      if (i) text += o.item_separator;
      records_text.write(records.hits[i], i < records.keys.size() ? &records.keys[i] : nullptr);
    }
    text += ']';
  }
  text += '}';
  return r;
}

}  // namespace reelkit::api::routes
