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

// A record's members in the order of SearchHit::to_dict, the key last; each value as the
// answer's dump writes it.
class RecordWriter {
 public:
  explicit RecordWriter(std::string& text) : text_(text), o_(answer_options()) {}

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
    list("characters", h.characters, [&](const std::string& c) { util::py_quote_to(text_, c, false); });
    number("relevance", h.relevance);
    text("match", h.match);
    if (key) text("key", *key);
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
      if (i) text_ += ',';
      item(items[i]);
    }
    text_ += ']';
  }
  void name(const char* n) {
    if (!first_) text_ += ',';
    first_ = false;
    text_ += '"';
    text_ += n;  // plain ASCII names: nothing to escape
    text_ += "\":";
  }
  void text(const char* n, const std::string& v) {
    name(n);
    util::py_quote_to(text_, v, false);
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
  if (keys) out.keys.reserve(out.hits.size());
  for (auto& h : out.hits) {
    present(paths, h);
    json row = json::object();
    if (keys) {
      out.keys.push_back(feedback::result_key(h.asset_id, h.start_sec, h.kind));
      row["key"] = out.keys.back();
    }
    row["asset_id"] = h.asset_id;
    row["start_sec"] = h.start_sec;
    row["end_sec"] = or_null(h.end_sec);
    row["kind"] = h.kind;
    row["shot_id"] = or_null(h.shot_id);
    row["match"] = or_null(h.match);
    out.logged.push_back(std::move(row));
  }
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
  RecordWriter records_text(text);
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
      if (i) text += ',';
      records_text.write(records.hits[i], i < records.keys.size() ? &records.keys[i] : nullptr);
    }
    text += ']';
  }
  text += '}';
  return r;
}

}  // namespace reelkit::api::routes
