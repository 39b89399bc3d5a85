// The in-app feedback routes under "/beta-feedback": the "Help improve Tavelin" ticks, whether
// the panel may show a question now, the answers, today's report so far, and deleting what was
// sent from the maker's server. The feedback logic is reelkit/account/beta_feedback; the daily
// sending runs from the maintenance loop (reelkit/account/feedback_sending).
//
// Every change of feedback.json goes through FeedbackState's per-file lock, shared with the
// maintenance thread. Each index read runs in a unit of work of its own.
#include "reelkit/account/account.h"
#include "reelkit/api/deps.h"
#include "reelkit/api/routes/account.h"
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/schemas.h"
#include "reelkit/api/state.h"
#include "reelkit/index/database.h"
#include "reelkit/util/version.h"

namespace reelkit::api::routes {

namespace {

using K = Field::Kind;

// Builds a body member that may be left out: null is both an accepted value and the default, so
// handlers read absent and null alike as "not given".
Field optional_field(std::string name, K kind, std::optional<size_t> max_len = std::nullopt) {
  Field f;
  f.name = std::move(name);
  f.kind = kind;
  f.nullable = true;
  f.default_value = nullptr;
  f.max_len = max_len;
  return f;
}

// The record is built on the first call and shared by later requests; it is const, so concurrent
// handlers can read it without a lock.
const Record& choices_body() {
  static const Record r{"Choices",
                        {optional_field("help_improve", K::Boolean), optional_field("share_queries", K::Boolean),
                         optional_field("never_ask", K::Boolean)}};
  return r;
}
const Record& answer_body() {
  // Only the question is required, so the handler can read it as a string without a null check;
  // the other two may be null.
  static const Record r = [] {
    Field question;
    question.name = "question";
    question.kind = K::Text;
    question.required = true;
    question.max_len = 100;
    return Record{"Answer", {question, optional_field("answer", K::Text, 100), optional_field("text", K::Text, 1000)}};
  }();
  return r;
}

account::FeedbackState feedback_state(const Settings& settings) {
  return account::FeedbackState(settings.data_dir / account::FEEDBACK_FILE);
}

// Shapes the stored data for the panel. GET and PUT both answer through it, so the two replies
// keep the same members.
json state_answer(const json& data) {
  auto c = account::choices(data);
  // Looks the name up with find because data is const, where [] on an absent key is undefined; a
  // member not stored yet becomes null.
  auto member = [&](const char* name) {
    auto it = data.find(name);
    return it == data.end() ? json(nullptr) : *it;
  };
  return {{"help_improve", c.help_improve}, {"share_queries", c.share_queries}, {"never_ask", c.never_ask},
          {"beta", account::BETA},          {"last_report", member("last_report")},
          {"last_sent_at", member("last_sent_at")}};
}

std::optional<std::string> optional_text(const json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

}  // namespace

Router beta_feedback_router(AppState& state) {
  // The handlers run after this function has returned, so they copy this pointer; the AppState
  // must outlive the router.
  AppState* st = &state;
  Router r("/beta-feedback");

  r.get("", [st](Request&) { return Response::json_body(state_answer(feedback_state(app_settings(*st)).load())); });

  r.put("", [st](Request& req) {
    json body = validate_body(choices_body(), req);
    // Merges instead of replacing: {"never_ask": true} changes that tick and leaves the other two
    // as stored. False is not null, so unticking is saved.
    json written = feedback_state(app_settings(*st)).update([&](json& data) {
      for (const auto& [key, value] : body.items())
        if (!value.is_null()) data[key] = value;
    });
    return Response::json_body(state_answer(written));
  });

  r.get("/ask", [st](Request& req) {
    auto question = req.query_param("question");
    if (!question)
      throw HttpError(422, json::array({{{"type", "missing"},
                                         {"loc", json::array({"query", "question"})},
                                         {"msg", "Field required"},
                                         {"input", nullptr}}}));
    // The session stays open around the feedback file's update because may_ask also needs the
    // index connection.
    bool ask = db(*st).session([&](index::Connection& conn) {
      json data = feedback_state(app_settings(*st)).update([](json&) {});
      return account::may_ask(data, *question, &conn);
    });
    return Response::json_body({{"ask", ask}});
  });

  r.post("/answer", [st](Request& req) {
    json body = validate_body(answer_body(), req);
    try {
      // An UnknownAnswer thrown inside the change passes out through update and becomes a 422
      // below.
      feedback_state(app_settings(*st)).update([&](json& data) {
        account::answered(data, body["question"].get<std::string>(), optional_text(body["answer"]),
                          optional_text(body["text"]));
      });
    } catch (const account::UnknownAnswer& e) {
      throw HttpError(422, e.what());
    }
    // A 204 reply has no body, so the content type is cleared too.
    Response none;
    none.status = 204;
    none.content_type.clear();
    return none;
  });

  r.get("/preview", [st](Request&) {
    const Settings& s = app_settings(*st);
    // The feedback data and hardware summary are gathered before the session opens, so it is held
    // only while the report is built.
    json data = feedback_state(s).load();
    json hardware = account::hardware_summary();
    json built = db(*st).session([&](index::Connection& conn) {
      return account::report(conn, data, account::local_today(), VERSION, hardware);
    });
    return Response::json_body(built);
  });

  r.post("/delete-sent", [st](Request&) {
    const Settings& s = app_settings(*st);
    // The server is asked first: if that call throws, last_report stays stored and the panel still
    // shows it. On success only last_report goes; last_sent_at is kept, and erasing an absent key
    // does nothing.
    json answer = maker_server(s, "/feedback/delete", account::installation_members(s.data_dir));
    feedback_state(s).update([](json& data) { data.erase("last_report"); });
    return Response::json_body(answer);
  });

  return r;
}

}  // namespace reelkit::api::routes
