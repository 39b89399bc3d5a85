/*
 * Stores and reads a file's timed lines in one table, where the source column tells transcripts,
 * translations and other lines apart. replace_utterances is the centre: it saves the old vectors,
 * deletes the lines and what was built from them, then inserts the new lines under fresh ids;
 * copy_utterances goes through it as well. Because ids change and derived rows are cleared, write
 * the transcript first, then its translations, and dialogue windows and loudness last.
 */
#include "reelkit/index/repo/lines.h"

#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "reelkit/index/repo/rows.h"
#include "reelkit/util/text.h"

namespace reelkit::index {
namespace {

using repo_detail::Batch;
using repo_detail::blob;
using repo_detail::opt;

// The key under which a line's vector survives a replace: its start to the hundredth and its
// exact text. The same rounding is applied to stored and new starts, so equal keys match.
using VectorKey = std::pair<double, std::string>;

// Starts of 12.341 and 12.344 both give 12.34 and match, while 12.346 gives 12.35 and does not,
// however close it is.
VectorKey vector_key(double start_sec, const std::string& text) {
  return {util::round_half_even(start_sec, 2), text};
}

// Distinct audio languages of one probed streams text; throws on a text that is not the
// probe's JSON shape.
std::set<std::string> audio_languages(const std::string& streams_json, const std::string& asset_id) {
  // Malformed JSON throws the parser's own exception here; the checks below throw invalid_argument
  // for valid JSON of the wrong shape.
  const auto data = nlohmann::json::parse(streams_json);
  if (!data.is_object()) {
    throw std::invalid_argument("streams of file " + asset_id + " are not a JSON object");
  }
  std::set<std::string> langs;
  auto it = data.find("audio");
  // No audio entry, or a null one, means no languages and is not an error.
  if (it == data.end() || it->is_null()) return langs;
  if (!it->is_array()) {
    throw std::invalid_argument("audio streams of file " + asset_id + " are not a JSON list");
  }
  for (const auto& stream : *it) {
    if (!stream.is_object()) {
      throw std::invalid_argument("an audio stream of file " + asset_id + " is not a JSON object");
    }
    // Streams without a language are skipped, so one tagged and one untagged stream count as one
    // language. Tags are compared exactly: "en" and "eng" would be two.
    auto lang = stream.find("language");
    if (lang == stream.end() || lang->is_null()) continue;
    if (lang->is_string()) {
      if (!lang->get_ref<const std::string&>().empty()) langs.insert(lang->get<std::string>());
    } else {
      // A tag that is not a string is kept as its JSON text, so the number 5 counts as the
      // language "5".
      langs.insert(lang->dump());
    }
  }
  return langs;
}

}  // namespace

std::vector<LineRow> transcript_lines(Connection& conn, const std::string& asset_id) {
  std::vector<LineRow> out;
  Statement st(conn,
               "SELECT start_sec, end_sec, text, language, track, words_json FROM utterances "
               "WHERE asset_id = ? AND source = 'transcript' ORDER BY start_sec");
  st.bind(1, asset_id);
  while (st.step()) {
    Row r = st.row();
    out.push_back({r.real(0), r.real(1), r.text(2), r.opt_text(3), r.opt_text("track"),
                   r.opt_text("words_json")});
  }
  return out;
}

bool has_loops(Connection& conn, const std::string& asset_id, const LoopFinder& loop_spans) {
  const auto lines = transcript_lines(conn, asset_id);
  // The finder is not called for an empty transcript, so it can expect at least one line.
  if (lines.empty()) return false;
  return !loop_spans(lines).empty();
}

void replace_utterances(Connection& conn, const std::string& asset_id, const std::string& source,
                        const std::vector<LineRow>& rows) {
  // Filled before the DELETE, which removes the vectors along with their rows. If two old lines
  // share a key, the one read last wins.
  std::map<VectorKey, std::pair<Bytes, std::optional<std::string>>> kept;
  {
    Statement st(conn,
                 "SELECT start_sec, text, vec, vec_model FROM utterances "
                 "WHERE asset_id = ? AND source = ? AND vec IS NOT NULL");
    st.bind(1, asset_id).bind(2, source);
    while (st.step()) {
      Row r = st.row();
      kept.insert_or_assign(vector_key(r.real(0), r.text(1)),
                            std::make_pair(r.blob("vec"), r.opt_text("vec_model")));
    }
  }
  conn.execute("DELETE FROM utterances WHERE asset_id = ? AND source = ?", {asset_id, source});
  // Translations are made from the transcript, so a new transcript makes them stale; replacing
  // another source leaves them alone.
  if (source == "transcript") {
    conn.execute("DELETE FROM utterances WHERE asset_id = ? AND source = 'translation'", {asset_id});
    conn.execute("DELETE FROM asset_stages WHERE asset_id = ? AND stage = 'translate'", {asset_id});
  }
  // Windows refer to lines by id and the new lines get new ids, so the windows go whichever source
  // is replaced.
  conn.execute("DELETE FROM dialogue_windows WHERE asset_id = ?", {asset_id});
  conn.execute("DELETE FROM asset_stages WHERE asset_id = ? AND stage IN ('exchanges', 'loudness')",
               {asset_id});
  // Comes after the deletes on purpose: an empty list means that the file has no lines of this
  // source any more.
  if (rows.empty()) return;
  Batch ins(conn,
            "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, source, language, "
            "track, words_json, vec, vec_model) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& row : rows) {
    Value vec = Null{};
    Value vec_model = Null{};
    // The lookup does not use up the entry, so new lines with equal keys all get the same vector.
    // End, language and track play no part in the match; a line without one is stored with a null
    // vector.
    if (auto it = kept.find(vector_key(row.start_sec, row.text)); it != kept.end()) {
      vec = blob(it->second.first);
      vec_model = opt(it->second.second);
    }
    ins.run({new_id(), asset_id, row.start_sec, row.end_sec, row.text, source, opt(row.language),
             opt(row.track), opt(row.words_json), vec, vec_model});
  }
}

std::vector<TimedText> foreign_lines(Connection& conn, const std::string& asset_id,
                                     const std::string& language) {
  std::vector<TimedText> out;
  // Only the first two letters count, so "en-US" and "EN" are the same language. Lines without a
  // tag are left out, as nothing shows that they are foreign.
  for (const auto& r : conn.query(
           "SELECT start_sec, end_sec, text FROM utterances "
           "WHERE asset_id = ? AND source = 'transcript' AND language IS NOT NULL "
           "AND lower(substr(language, 1, 2)) != lower(substr(?, 1, 2)) ORDER BY start_sec",
           {asset_id, language})) {
    out.push_back({r.real(0), r.real(1), r.text(2)});
  }
  return out;
}

std::vector<std::optional<std::string>> replace_translations(Connection& conn,
                                                             const std::string& asset_id,
                                                             const std::string& language,
                                                             const std::vector<TimedText>& rows) {
  conn.execute("DELETE FROM utterances WHERE asset_id = ? AND source = 'translation'", {asset_id});
  std::vector<std::optional<std::string>> ids;
  ids.reserve(rows.size());
  // Ids are made up front to keep the result parallel to the input: the texts "Hi", "" and "Bye"
  // give an id, none and an id, and two rows are inserted.
  for (const auto& row : rows) {
    ids.push_back(row.text.empty() ? std::nullopt : std::optional<std::string>(new_id()));
  }
  Batch ins(conn,
            "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, source, language) "
            "VALUES (?, ?, ?, ?, ?, 'translation', ?)");
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!ids[i]) continue;
    ins.run({*ids[i], asset_id, rows[i].start_sec, rows[i].end_sec, rows[i].text, language});
  }
  return ids;
}

std::vector<Utterance> utterances_of(Connection& conn, const std::string& asset_id) {
  std::vector<Utterance> out;
  // Sources sort as text, which puts "transcript" lines before "translation" lines.
  for (const auto& r : conn.query(
           "SELECT id, start_sec, end_sec, text, source, language FROM utterances "
           "WHERE asset_id = ? ORDER BY source, start_sec",
           {asset_id})) {
    out.push_back({r.text(0), r.real(1), r.real(2), r.text(3), r.text(4), r.opt_text(5)});
  }
  return out;
}

void replace_windows(Connection& conn, const std::string& asset_id,
                     const std::vector<WindowRow>& rows) {
  // The delete runs before the empty check, so an empty list clears the file's windows.
  conn.execute("DELETE FROM dialogue_windows WHERE asset_id = ?", {asset_id});
  if (rows.empty()) return;
  Batch ins(conn,
            "INSERT INTO dialogue_windows (id, asset_id, start_sec, end_sec, text, line_ids, vec, "
            "vec_model) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& row : rows) {
    ins.run({new_id(), asset_id, row.start_sec, row.end_sec, row.text, row.line_ids, blob(row.vec),
             opt(row.vec_model)});
  }
}

void set_loudness(Connection& conn, const std::vector<LoudnessRow>& rows) {
  if (rows.empty()) return;
  Batch upd(conn, "UPDATE utterances SET loudness = ? WHERE id = ?");
  // A row without a loudness writes null over the old value. An id from before a replace matches
  // no line and changes nothing.
  for (const auto& row : rows) upd.run({opt(row.loudness), row.line_id});
}

std::optional<std::string> copy_utterances(Connection& conn, const std::string& src_id,
                                           const std::string& dst_id, const std::string& source) {
  // The lines are read in full before the replace starts deleting. Vectors are not selected: a
  // copied line gets one only if the target already had a line with the same key.
  std::vector<LineRow> rows;
  for (const auto& r : conn.query(
           "SELECT start_sec, end_sec, text, language, track, words_json FROM utterances "
           "WHERE asset_id = ? AND source = ?",
           {src_id, source})) {
    rows.push_back({r.real(0), r.real(1), r.text(2), r.opt_text(3), r.opt_text(4), r.opt_text(5)});
  }
  // Copying "transcript" also deletes the target's translations, so copy the transcript before the
  // translations; the other order would lose them.
  replace_utterances(conn, dst_id, source, rows);
  auto lang = conn.query_one("SELECT language FROM media_assets WHERE id = ?", {src_id});
  // None is also the result when the row exists but its language is null.
  if (!lang) return std::nullopt;
  return lang->opt_text(0);
}

std::set<std::string> utterance_languages(Connection& conn, const std::string& asset_id,
                                          const std::string& source) {
  std::set<std::string> out;
  // Only null tags are left out; an empty tag would come back as an entry of its own.
  for (const auto& r : conn.query(
           "SELECT DISTINCT language FROM utterances "
           "WHERE asset_id = ? AND source = ? AND language IS NOT NULL",
           {asset_id, source})) {
    out.insert(r.text(0));
  }
  return out;
}

int64_t reset_multilingual_transcripts(Connection& conn, const std::string& lib_id) {
  std::vector<std::string> reset;
  for (const auto& r : conn.query(
           "SELECT id, streams_json FROM media_assets "
           "WHERE library_id = ? AND streams_json IS NOT NULL",
           {lib_id})) {
    const std::string id = r.text(0);
    // Streams tagged "en" and "de" qualify the file, while two tagged "en" make a set of one and
    // do not.
    if (audio_languages(r.text(1), id).size() >= 2) reset.push_back(id);
  }
  if (!reset.empty()) {
    Batch del(conn, "DELETE FROM asset_stages WHERE asset_id = ? AND stage = 'transcribe'");
    for (const auto& id : reset) del.run({id});
  }
  // Counts the files that qualify, including any that had no "transcribe" record to delete.
  return static_cast<int64_t>(reset.size());
}

}  // namespace reelkit::index
