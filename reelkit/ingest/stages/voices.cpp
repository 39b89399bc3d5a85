/*
 * Groups a file's dialogue lines by who speaks them. One session reads the lines long enough to
 * judge, the audio is then read and embedded with no session open, and a second session replaces
 * the file's voices, labels its lines and links voices to characters. Lines, spans and embedding
 * flags share one index, while the grouping sees only the voiced lines, so a separate index list
 * leads back from a group label to its line. When no model source is supplied, registration
 * installs one shared model for all runs.
 */
#include "reelkit/ingest/stages/voices.h"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/ingest/stages/dialogue.h"
#include "reelkit/ingest/voices.h"
#include "reelkit/util/float16.h"

namespace reelkit::ingest::stages {

namespace {

namespace v = ingest::voices;

struct Line {
  std::string id;
  double start, end;
};

// Treats an explicit null like a missing key, where the library's own value() would throw on it. A
// value of another type still throws.
template <class T>
std::optional<T> opt(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

// Missing text, or JSON without an "audio" array, gives an empty list, which run_voices turns into
// a skip; text that is not valid JSON throws.
std::vector<media::AudioStream> stored_audio_streams(const std::optional<std::string>& streams_json) {
  std::vector<media::AudioStream> out;
  if (!streams_json || streams_json->empty()) return out;
  auto data = nlohmann::json::parse(*streams_json);
  if (!data.is_object() || !data.contains("audio") || !data["audio"].is_array()) return out;
  for (const auto& s : data["audio"]) {
    media::AudioStream a;
    a.index = s.value("index", 0LL);
    a.codec = opt<std::string>(s, "codec");
    a.channels = s.value("channels", 1LL);
    a.layout = opt<std::string>(s, "layout");
    a.sample_rate = opt<long long>(s, "sample_rate");
    a.language = opt<std::string>(s, "language");
    a.title = opt<std::string>(s, "title");
    a.default_ = s.value("default", false);
    out.push_back(std::move(a));
  }
  return out;
}

std::string run_voices(StageContext& ctx, const VoicesServices& services) {
  const auto& asset = ctx.asset;
  std::vector<Line> lines;
  std::optional<std::string> audio_pref;
  ctx.db->session([&](index::Connection& conn) {
    // The id breaks ties between lines starting together, so the same lines always reach the
    // grouping in the same order.
    for (const auto& r : conn.query("SELECT id, start_sec, end_sec FROM utterances WHERE asset_id = ? AND source != "
                                    "'translation' AND end_sec - start_sec >= ? ORDER BY start_sec, id",
                                    {asset.id, v::MIN_LINE_SEC}))
      lines.push_back({r.text("id"), r.real("start_sec"), r.real("end_sec")});
    if (auto lib = index::get_library(conn, asset.library_id)) audio_pref = lib->audio_pref;
  });
  // Both skips come before anything is written, so voices from an earlier run stay as they are.
  if (int(lines.size()) < v::MIN_FILE_LINES) throw StageSkipped("too few lines");
  auto streams = stored_audio_streams(asset.streams_json);
  if (streams.empty()) throw StageSkipped("no audio");

  std::string prefer = audio_pref && !audio_pref->empty() ? *audio_pref : "original";
  // Each service hook replaces one step when set and otherwise falls back to the built-in
  // function, here and for the audio and model below.
  long long stream = services.choose_audio ? services.choose_audio(streams, prefer, ctx.settings->search_language)
                                           : voice_stream(streams, prefer, ctx.settings->search_language);
  // The whole stream, mixed down to mono whatever channel a choice might name.
  auto audio = services.read_audio ? services.read_audio(asset.path, stream, ctx.settings->ffmpeg_path)
                                   : models::voices::read_audio(asset.path, stream, ctx.settings->ffmpeg_path,
                                                                models::voices::READ_TIMEOUT_SEC, asset.duration_sec);
  auto model = services.voice_model ? services.voice_model(*ctx.settings)
                                    : std::make_shared<models::VoiceModel>(ctx.settings->models_dir());
  std::vector<std::pair<double, double>> spans;
  for (const auto& l : lines) spans.emplace_back(l.start, l.end);
  auto vectors = model->embed(audio, spans);

  // Lines too short for one frame of sound (they run past its end) get no voice.
  std::vector<std::vector<float>> rows;
  std::vector<size_t> voiced;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!vectors.voiced.at(i)) continue;
    // The embedding matrix is indexed by line, unvoiced ones included, so i is right here and the
    // compact position would not be.
    rows.emplace_back(vectors.rows.row(i), vectors.rows.row(i) + vectors.rows.cols);
    voiced.push_back(i);
  }
  auto groups = v::group(rows);
  // One counter per group centre; labels are indexes into the centres, and the counts become the
  // stored line totals.
  std::vector<int64_t> counts(groups.centres.size(), 0);
  for (int label : groups.labels) ++counts[size_t(label)];

  std::string name = std::filesystem::path(asset.path).filename().string();
  int tied = 0;
  ctx.db->session([&](index::Connection& conn) {
    // Covers all lines of the file, even the short and translated ones not read above, so none
    // keeps pointing at a voice deleted next. Sharing one session with the inserts means a failure
    // brings the earlier voices back.
    conn.execute("UPDATE utterances SET voice = NULL WHERE asset_id = ?", {asset.id});
    conn.execute("DELETE FROM voices WHERE asset_id = ?", {asset.id});
    {
      index::Statement insert(conn, "INSERT INTO voices (id, asset_id, lines, centre, model) VALUES (?, ?, ?, ?, ?)");
      for (size_t g = 0; g < groups.centres.size(); ++g) {
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        insert.reset();
        // The id is the asset id, a colon and the group number, such as "<asset id>:0". The line
        // update below builds the same string, so the two must change together.
        insert.bind_all({asset.id + ":" + std::to_string(g), asset.id, counts[g],
                         index::Blob{util::to_float16_bytes(groups.centres[g])}, std::string(v::MODEL_ID)});
        insert.step();
      }
    }
    {
      index::Statement update(conn, "UPDATE utterances SET voice = ? WHERE id = ?");
      for (size_t k = 0; k < voiced.size(); ++k) {
        update.reset();
        update.bind_all({asset.id + ":" + std::to_string(groups.labels[k]), lines[voiced[k]].id});
        update.step();
      }
    }
    // Has to come after both loops, because it works on the voices and labelled lines just stored.
    tied = v::link_voices(conn, asset.id);
    index::update_job(conn, ctx.job_id, {{"detail", std::to_string(groups.centres.size()) + " voices in " + name}});
  });
  return std::to_string(lines.size()) + " lines, " + std::to_string(groups.centres.size()) + " voices, " +
         std::to_string(tied) + " tied to a character";
}

void add_voices_stage(StageRegistry& registry, VoicesServices services) {
  if (!services.voice_model) {
    // One model for the registry's life; made on the first step.
    struct Holder {
      // Held while the model is constructed, so two scan threads arriving together get one model.
      // If construction throws, the pointer stays empty and the next step tries again.
      std::mutex m;
      std::shared_ptr<models::VoiceModel> model;
    };
    auto holder = std::make_shared<Holder>();
    services.voice_model = [holder](const Settings& settings) {
      std::lock_guard g(holder->m);
      // The models folder is taken from the settings of the first call; later calls get the
      // existing model whatever their settings say.
      if (!holder->model) holder->model = std::make_shared<models::VoiceModel>(settings.models_dir());
      return holder->model;
    };
  }
  registry.add("voices", [services](StageContext& ctx) { return run_voices(ctx, services); });
}

}  // namespace reelkit::ingest::stages
