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

void write_record(std::string& text, const json& row, const std::string* thumb, const util::DumpOptions& o) {
  text += '{';
  bool first = true;
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (!first) text += ',';
    first = false;
    util::py_quote_to(text, it.key(), false);
    text += ':';
    if (thumb && it.key() == "thumb")
      util::py_quote_to(text, *thumb, false);
    else
      util::py_dump_to(text, it.value(), o);
  }
  text += '}';
}

}  // namespace

ResultRecords result_records(const PathMap& paths, std::vector<search::SearchHit> hits, bool keys) {
  ResultRecords out;
  out.thumbs.reserve(hits.size());
  for (auto& h : hits) {
    out.thumbs.push_back(std::exchange(h.thumb, std::nullopt));
    json row = h.to_dict();
    present(paths, row);
    if (keys) row["key"] = feedback::result_key(row);
    out.rows.push_back(std::move(row));
  }
  return out;
}

Response json_body_with(const json& out, const ResultRecords& records, int status) {
  const util::DumpOptions o = answer_options();
  size_t pictures = 0;
  for (const auto& t : records.thumbs) pictures += t ? t->size() : 0;
  Response r;
  r.status = status;
  r.content_type = "application/json";
  std::string& text = r.body;
  // The thumbnails and about half a kilobyte for each record and the rest: the text is then
  // written without being moved as it grows.
  text.reserve(pictures + 512 * (records.thumbs.size() + 4));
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
    for (size_t i = 0; i < records.rows.size(); ++i) {
      if (i) text += ',';
      const auto* thumb = i < records.thumbs.size() && records.thumbs[i] ? &*records.thumbs[i] : nullptr;
      write_record(text, records.rows[i], thumb, o);
    }
    text += ']';
  }
  text += '}';
  return r;
}

}  // namespace reelkit::api::routes
