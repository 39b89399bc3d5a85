// Characters: listing, renaming, merging, and moving faces between them; the "To check" offers.
//
// Every correcting handler writes on one unit of work and then asks for relearning: the
// libraries (and files) the correction touches are handed to the relearner, which places the
// waiting faces again a moment later on its own thread, with the correction as an example, so
// the request answers at once and a search never waits behind a whole re-placement.
#include <optional>
#include <string>
#include <vector>

#include "reelkit/api/deps.h"
#include "reelkit/api/relearner.h"
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/routes/characters.h"
#include "reelkit/api/schemas.h"
#include "reelkit/api/state.h"
#include "reelkit/image/image.h"
#include "reelkit/index/database.h"
#include "reelkit/ingest/voices.h"
#include "reelkit/people/characters.h"
#include "reelkit/util/text.h"

namespace reelkit::api::routes {

namespace {

// Shared by the cards and the offers: in offers it is the LIMIT on crops read for one group, while
// the counts beside them still cover all its faces.
constexpr int SAMPLE_FACES = 4;
constexpr int THUMBED_GROUPS = 150;

template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// A null, or a value of another type, becomes nullopt; an empty string stays a value, so the
// callers can tell it apart from null.
std::optional<std::string> optional_text(const json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// Returns the error rather than throwing it, so the throw stays visible at the caller. The raw
// text is echoed as input, before any trimming or lower-casing.
HttpError parse_error(const std::string& name, const std::string& type, const std::string& msg,
                      const std::string& input) {
  return HttpError(422, json::array({json{{"type", type}, {"loc", json::array({"query", name})}, {"msg", msg},
                                          {"input", input}}}));
}

// A missing parameter gives nullopt, leaving the default to the caller; text that is not an
// integer is refused with 422 instead of falling back to that default.
std::optional<int64_t> int_param(const Request& req, const std::string& name) {
  auto raw = req.query_param(name);
  if (!raw) return std::nullopt;
  auto v = util::py_int(*raw);
  if (!v) throw parse_error(name, "int_parsing", "Input should be a valid integer, unable to parse string as an integer", *raw);
  return *v;
}

bool bool_param(const Request& req, const std::string& name, bool fallback) {
  auto raw = req.query_param(name);
  if (!raw) return fallback;
  // Blanks around the word and its case don't count, so " Yes " is true. A value that is present
  // but blank matches neither list and is refused; only an absent one takes the fallback.
  const std::string v = util::ascii_lower(util::strip(*raw));
  if (v == "true" || v == "1" || v == "yes" || v == "on" || v == "t" || v == "y") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off" || v == "f" || v == "n") return false;
  throw parse_error(name, "bool_parsing", "Input should be a valid boolean, unable to interpret input", *raw);
}

// Reads the columns by name, so a query feeding it must select all nine. hidden and renamed go out
// as integers, not as JSON booleans.
json character_row(const index::Row& r) {
  return {{"id", r.text("id")},          {"name", r.text("name")},
          {"auto_tag", opt(r.opt_text("auto_tag"))}, {"source", r.text("source")},
          {"hidden", r.integer("hidden")}, {"merged_into", opt(r.opt_text("merged_into"))},
          {"renamed", r.integer("renamed")}, {"created_at", r.text("created_at")},
          {"cast_id", opt(r.opt_text("cast_id"))}};
}

}  // namespace

// Returns the row as it stands: a hidden or merged character is found like another, and
// merged_into is reported, not followed. Handlers call it first as an existence check and some
// call it again after their writes, on the same connection, so that the answer shows the new
// state.
json _character_or_404(index::Connection& conn, const std::string& char_id) {
  auto row = conn.query_one(
      "SELECT id, name, auto_tag, source, hidden, merged_into, renamed, created_at, cast_id FROM characters WHERE id = ?",
      {char_id});
  if (!row) throw HttpError(404, "character not found");
  return character_row(*row);
}

// Works out which libraries and files a correction touches, then hands them to the relearner or,
// when there is none, places the faces here before returning. Either argument may be absent:
// char_id adds the libraries of the faces that character has now, face_ids those of the named
// faces. It reads through the caller's connection, so it belongs after the correction's writes and
// inside the same session.
void relearn(AppState& st, index::Connection& conn, const std::optional<std::string>& char_id,
             const std::vector<std::string>& face_ids) {
  std::set<std::string> libs;
  const bool has_char = char_id && !char_id->empty();
  if (has_char)
    for (const auto& r : conn.query("SELECT DISTINCT a.library_id FROM faces f JOIN media_assets a ON a.id = f.asset_id "
                                    "WHERE f.character_id = ?",
                                    {*char_id}))
      libs.insert(r.text(0));
  // Runs one IN query in slices of at most 500 ids, which bounds the number of bound parameters:
  // 1,200 ids make slices of 500, 500 and 200. head must end with the open parenthesis that is
  // closed below. The set drops values found in more than one slice, and an empty face_ids makes
  // no query.
  auto slices = [&](const std::string& head, std::set<std::string>& into) {
    for (size_t at = 0; at < face_ids.size(); at += 500) {
      const size_t n = std::min<size_t>(500, face_ids.size() - at);
      std::string marks;
      std::vector<index::Value> params;
      for (size_t i = 0; i < n; ++i) {
        marks += i ? ",?" : "?";
        params.emplace_back(face_ids[at + i]);
      }
      for (const auto& r : conn.query(head + marks + ")", params)) into.insert(r.text(0));
    }
  };
  slices("SELECT DISTINCT a.library_id FROM faces f JOIN media_assets a ON a.id = f.asset_id WHERE f.id IN (", libs);
  // Nothing is found when neither argument is given or the character has no faces; the correction
  // can't be pinned to a library then, so every one is taken.
  if (libs.empty())
    for (const auto& r : conn.query("SELECT id FROM libraries")) libs.insert(r.text(0));
  if (st.relearner) {
    std::set<std::string> files;
    // The named faces win over the character here: moving 2 faces to a person who has 3,000 asks
    // for the files of those 2 only. Without face ids the character's files are taken, and with
    // neither the set stays empty.
    if (!face_ids.empty())
      slices("SELECT DISTINCT asset_id FROM faces WHERE id IN (", files);
    else if (has_char)
      for (const auto& r : conn.query("SELECT DISTINCT asset_id FROM faces WHERE character_id = ?", {*char_id}))
        files.insert(r.text(0));
    st.relearner->request(libs, files);
    return;
  }
  // Without a relearner the placement runs on the caller's connection, so the request lasts as
  // long as it does, library by library.
  for (const auto& lib : libs) people::assign_characters(conn, lib, /*tidy=*/false, /*rematch=*/false, /*group=*/false);
  // Voices come after the faces, because the placement may change which files hold this character;
  // the query therefore reads those files afresh.
  if (has_char)
    for (const auto& r : conn.query("SELECT DISTINCT asset_id FROM faces WHERE character_id = ?", {*char_id}))
      ingest::voices::link_voices(conn, r.text(0));
}

namespace {

json suggestion_json(const people::Suggestion& s) {
  return {{"name", s.name}, {"tag", opt(s.tag)}, {"confidence", s.confidence}, {"existing_id", opt(s.existing_id)}};
}

Response list_characters(AppState& st, Request& req) {
  const auto lib = req.query_param("library_id");
  // Parsed before the session opens, so a bad flag is answered with 422 without a query being
  // made.
  const bool include_hidden = bool_param(req, "include_hidden", false);
  const Settings& settings = app_settings(st);
  auto cards = db(st).session([&](index::Connection& conn) {
    return people::list_characters(conn, lib, include_hidden, SAMPLE_FACES, THUMBED_GROUPS);
  });
  // The session is over by now, so turning the thumbnails into data URLs doesn't keep it open.
  json out = json::array();
  for (const auto& c : cards) {
    json samples = json::array();
    for (const auto& s : c.samples)
      samples.push_back({{"id", s.id}, {"shot_id", s.shot_id}, {"thumb", opt(util::data_url(settings.thumbs_dir(), s.crop_path))}});
    json suggestions = json::array();
    for (const auto& s : c.suggestions) suggestions.push_back(suggestion_json(s));
    // The first nine keys are those of character_row, so a card and a handler's single-row answer
    // read alike; a key changed in one belongs in the other too.
    out.push_back({{"id", c.id},
                   {"name", c.name},
                   {"auto_tag", opt(c.auto_tag)},
                   {"source", c.source},
                   {"hidden", c.hidden},
                   {"merged_into", opt(c.merged_into)},
                   {"renamed", c.renamed},
                   {"created_at", c.created_at},
                   {"cast_id", opt(c.cast_id)},
                   {"faces", c.faces},
                   {"episodes", c.episodes},
                   {"needs_name", c.needs_name},
                   {"members", c.members},
                   {"suggestions", suggestions},
                   {"samples", samples},
                   {"shows", c.shows},
                   {"offers", c.offers}});
  }
  return Response::json_body(out);
}

Response character_faces(AppState& st, Request& req) {
  const std::string char_id = req.path_params.at("char_id");
  // Numbers out of range are pulled in rather than refused: a limit of 500 becomes 200, a limit of
  // 0 becomes 1 and an offset of -5 becomes 0.
  const int64_t limit = std::clamp<int64_t>(int_param(req, "limit").value_or(60), 1, 200);
  const int64_t offset = std::max<int64_t>(0, int_param(req, "offset").value_or(0));
  const Settings& settings = app_settings(st);
  const PathMap& paths = app_paths(st);
  auto rows = db(st).session([&](index::Connection& conn) {
    _character_or_404(conn, char_id);
    std::vector<std::string> ids;
    // One person can span several rows, so the faces are gathered over everything person_rows
    // gives, not over char_id alone.
    for (const auto& [row, given] : people::person_rows(conn, {char_id})) ids.push_back(row);
    const std::string marks = index::marks(ids.size());
    // The placeholders are positional: the ids come first, then limit, then offset, so 3 ids make
    // 5 parameters.
    std::vector<index::Value> params(ids.begin(), ids.end());
    params.emplace_back(limit);
    params.emplace_back(offset);
    return conn.query(
        "SELECT f.id, f.crop_path, f.shot_id, f.assigned_by, s.start_sec, a.path, a.show, a.episode FROM faces f "
        "JOIN shots s ON s.id = f.shot_id JOIN media_assets a ON a.id = f.asset_id WHERE f.character_id IN (" +
            marks + ") ORDER BY a.show, a.episode, a.path, s.start_sec LIMIT ? OFFSET ?",
        params);
  });
  json out = json::array();
  for (const auto& r : rows) {
    json rec = {{"id", r.text("id")},
                {"shot_id", r.text("shot_id")},
                {"assigned_by", opt(r.opt_text("assigned_by"))},
                {"start_sec", r.real("start_sec")},
                {"path", r.text("path")},
                {"show", opt(r.opt_text("show"))},
                {"episode", opt(r.opt_real("episode"))},
                {"thumb", opt(util::data_url(settings.thumbs_dir(), r.text("crop_path")))}};
    out.push_back(present(paths, rec));
  }
  return Response::json_body(out);
}

Response update_character(AppState& st, Request& req) {
  json body = validate_body(body_record("CharacterUpdate"), req);
  const std::string char_id = req.path_params.at("char_id");
  // A null field changes nothing, so a rename and a hide can come together or alone. tag is used
  // only along with a name.
  const auto name = optional_text(body["name"]);
  const auto tag = optional_text(body["tag"]);
  // hidden has three states: null leaves the flag alone, true hides and false shows again.
  // set_hidden keeps null apart from false.
  const bool set_hidden = body["hidden"].is_boolean();
  const bool hide = set_hidden && body["hidden"].get<bool>();
  json answer = db(st).session([&](index::Connection& conn) {
    conn.begin_immediate();  // the same-name look-up and the merge it leads to, as one step
    _character_or_404(conn, char_id);
    // Collected before the rename, which may merge char_id into another character and so change
    // which rows count as this person.
    std::vector<std::string> others;
    for (const auto& [row, given] : people::person_rows(conn, {char_id}))
      if (row != char_id) others.push_back(row);
    // The row that carries the name afterwards: char_id itself, or the character that the rename
    // merged it into.
    std::string target = char_id;
    if (name) {
      target = people::rename(conn, char_id, *name, tag);
      // The name is read back rather than taken from the request, so the person's other rows get
      // exactly what was stored.
      const std::string stored = _character_or_404(conn, target)["name"].get<std::string>();
      index::Statement stmt(conn, "UPDATE characters SET name = ?, renamed = 1 WHERE id = ?");
      for (const auto& o : others) {
        if (o == target) continue;
        stmt.bind(1, stored).bind(2, o);
        stmt.step();
        // The one statement serves all the rows and must be reset after its step before it can be
        // bound again.
        stmt.reset();
      }
    }
    if (set_hidden) {
      // target goes in first, so it isn't written a second time when it is also one of others.
      std::set<std::string> done{target};
      people::set_hidden(conn, target, hide);
      for (const auto& o : others)
        if (done.insert(o).second) people::set_hidden(conn, o, hide);
    }
    relearn(st, conn, char_id);
    json row = _character_or_404(conn, target);
    // Tells the caller that the character it asked about has become another one, whose id and row
    // this answer holds.
    row["merged"] = target != char_id;
    return row;
  });
  return Response::json_body(answer);
}

Response merge_characters(AppState& st, Request& req) {
  json body = validate_body(body_record("MergeBody"), req);
  const std::string char_id = req.path_params.at("char_id");
  const std::string into = body["into"].get<std::string>();
  json answer = db(st).session([&](index::Connection& conn) {
    // The chains are read and rewritten under one write lock: two opposite merges sent
    // together would otherwise each see the other still live and point both at each other.
    conn.begin_immediate();
    // Both ids are looked up before they are compared, so an unknown id merged into itself gives
    // 404, not 409.
    _character_or_404(conn, char_id);
    json target = _character_or_404(conn, into);
    if (char_id == into) throw HttpError(409, "A character can't be merged into itself.");
    // The rows that already count as the destination; they are left out of moving so that none of
    // them is merged into it again.
    std::set<std::string> keep;
    for (const auto& [row, given] : people::person_rows(conn, {into})) keep.insert(row);
    std::vector<std::string> moving;
    for (const auto& [row, given] : people::person_rows(conn, {char_id}))
      if (!keep.count(row)) moving.push_back(row);
    // Where the faces would go: the end of into's chain. When that is a row being merged, the
    // merge would close a loop in which every row is hidden and no face is shown.
    const std::string end = people::_resolve(conn, into);
    // Say A already points at B, and B is now to go into A: the chain from A ends at B, B is among
    // the rows to move, and the answer is 409.
    if (std::find(moving.begin(), moving.end(), end) != moving.end())
      throw HttpError(409, "\"" + target["name"].get<std::string>() +
                               "\" is already merged into this character; merging it back would hide both.");
    // Each row of the person is merged on its own, so those joined to char_id earlier are handed
    // to the destination as well.
    for (const auto& row : moving) people::merge(conn, row, into);
    relearn(st, conn, into);
    return _character_or_404(conn, into);
  });
  return Response::json_body(answer);
}

Response move_face(AppState& st, Request& req) {
  json body = validate_body(body_record("FaceUpdate"), req);
  const std::string face_id = req.path_params.at("face_id");
  const auto target = optional_text(body["character_id"]);
  db(st).session([&](index::Connection& conn) {
    conn.begin_immediate();  // the destination's chain is followed and written to as one step
    if (!conn.query_one("SELECT id FROM faces WHERE id = ?", {face_id})) throw HttpError(404, "face not found");
    // A null character_id is accepted and skips the look-up; it goes on to people::move_face as no
    // target.
    if (target) _character_or_404(conn, *target);
    people::move_face(conn, face_id, target);
    // The face id is passed along so that its library and file are found even when there is no
    // target.
    relearn(st, conn, target, {face_id});
  });
  return Response::json_body({{"ok", true}});
}

Response move_faces(AppState& st, Request& req) {
  json body = validate_body(body_record("FacesMove"), req);
  std::vector<std::string> face_ids;
  for (const auto& f : body["face_ids"]) face_ids.push_back(f.get<std::string>());
  const bool make_new = body["new"].get<bool>();
  const auto new_name = optional_text(body["new_name"]);
  auto target = optional_text(body["character_id"]);
  // The session returns the destination because a character made inside it has an id that the
  // answer must carry.
  target = db(st).session([&](index::Connection& conn) {
    conn.begin_immediate();  // the destination's chain is followed and written to as one step
    // Only compared with zero: one existing face is enough for the request to pass, and an id that
    // is counted twice because it sits in two slices doesn't change the outcome.
    int64_t found = 0;
    for (size_t at = 0; at < face_ids.size(); at += 500) {
      const size_t n = std::min<size_t>(500, face_ids.size() - at);
      std::string marks;
      std::vector<index::Value> params;
      for (size_t i = 0; i < n; ++i) {
        marks += i ? ",?" : "?";
        params.emplace_back(face_ids[at + i]);
      }
      found += conn.query_one("SELECT COUNT(*) FROM faces WHERE id IN (" + marks + ")", params)->integer(0);
    }
    if (found == 0) throw HttpError(404, "faces not found");
    std::optional<std::string> dest = target;
    // new wins over character_id, which is ignored when both are given. The character is made only
    // after the faces were found, so ids that match nothing don't create one.
    if (make_new)
      dest = people::new_character(conn, new_name);
    else if (dest)
      _character_or_404(conn, *dest);
    people::move_faces(conn, face_ids, dest);
    relearn(st, conn, dest, face_ids);
    return dest;
  });
  return Response::json_body({{"ok", true}, {"character_id", opt(target)}});
}

Response offers(AppState& st, Request& req) {
  const auto lib = req.query_param("library_id");
  const auto char_id = req.query_param("character_id");
  const int64_t offset = int_param(req, "offset").value_or(0);
  const int64_t limit = int_param(req, "limit").value_or(20);
  const Settings& settings = app_settings(st);
  // faces and episodes describe the whole group; crops holds only the few pictures shown for it.
  struct Item {
    people::OfferRecord offer;
    int64_t faces = 0, episodes = 0;
    std::vector<std::string> crops;
  };
  int64_t total = 0;
  std::vector<Item> items;
  db(st).session([&](index::Connection& conn) {
    if (char_id && !char_id->empty()) _character_or_404(conn, *char_id);
    auto [count, page] = people::offer_queue(conn, lib, char_id, offset, limit);
    total = count;
    for (auto& o : page) {
      Item item{std::move(o)};
      // Width counts as well as score: 0.6 at a width of 200 gives 120 and goes before 0.9 at a
      // width of 100, which gives 90. The two sub-selects count the whole group, so the LIMIT
      // doesn't cut their numbers.
      for (const auto& r : conn.query(
               "SELECT crop_path, (SELECT COUNT(*) FROM faces WHERE character_id = ?1) AS n, "
               "(SELECT COUNT(DISTINCT asset_id) FROM faces WHERE character_id = ?1) AS files "
               "FROM faces WHERE character_id = ?1 ORDER BY score * (x1 - x0) DESC LIMIT ?2",
               {item.offer.group_id, static_cast<int64_t>(SAMPLE_FACES)})) {
        // The counts repeat on each row, so the first row is enough. A group without faces yields
        // no row and keeps its zeros.
        if (item.crops.empty()) {
          item.faces = r.integer("n");
          item.episodes = r.integer("files");
        }
        item.crops.push_back(r.text(0));
      }
      items.push_back(std::move(item));
    }
  });
  json out = json::array();
  for (const auto& item : items) {
    json thumbs = json::array();
    for (const auto& c : item.crops) thumbs.push_back(opt(util::data_url(settings.thumbs_dir(), c)));
    out.push_back({{"group_id", item.offer.group_id},
                   {"character_id", item.offer.character_id},
                   {"name", item.offer.name},
                   {"likeness", item.offer.likeness},
                   {"faces", item.faces},
                   {"episodes", item.episodes},
                   {"thumbs", thumbs}});
  }
  return Response::json_body({{"total", total}, {"items", out}});
}

Response answer_offers(AppState& st, Request& req) {
  json body = validate_body(body_record("OffersAnswers"), req);
  std::vector<people::OfferAnswer> answers;
  for (const auto& a : body["answers"])
    answers.push_back({a["group_id"].get<std::string>(), a["answer"].get<std::string>(), optional_text(a["name"])});
  auto counts = db(st).session([&](index::Connection& conn) {
    conn.begin_immediate();  // answers merge and rename: their look-ups and writes as one step
    auto c = people::answer_offers(conn, answers);
    // Declined offers alone don't ask for relearning. The counts don't say which characters
    // changed, so no id is passed, and relearn then takes every library with an empty set of
    // files.
    if (c.joined > 0 || c.named > 0) relearn(st, conn, std::nullopt);
    return c;
  });
  return Response::json_body({{"joined", counts.joined}, {"declined", counts.declined}, {"named", counts.named}});
}

}  // namespace

Router characters_router(AppState& state) {
  // The handlers copy this pointer, so the AppState must outlive the router and the routes taken
  // from it.
  AppState* st = &state;
  Router r;
  r.get("/characters", [st](Request& req) { return list_characters(*st, req); });
  r.patch("/characters/{char_id}", [st](Request& req) { return update_character(*st, req); });
  // The path /faces/move also fits /faces/{face_id} below, but that one is a PUT and this a POST,
  // so the method tells them apart and their order doesn't matter.
  r.post("/faces/move", [st](Request& req) { return move_faces(*st, req); });
  r.post("/characters/{char_id}/merge", [st](Request& req) { return merge_characters(*st, req); });
  r.get("/offers", [st](Request& req) { return offers(*st, req); });
  r.post("/offers", [st](Request& req) { return answer_offers(*st, req); });
  r.get("/characters/{char_id}/faces", [st](Request& req) { return character_faces(*st, req); });
  r.put("/faces/{face_id}", [st](Request& req) { return move_face(*st, req); });
  return r;
}

}  // namespace reelkit::api::routes
