/*
 * Turns a file's audio into searchable dialogue: it transcribes speech, repairs looping stretches,
 * measures how loud the lines are, embeds texts and translates foreign lines.
 * prepare_transcription makes a temporary WAV, or names an identical file to copy from, and
 * stage_transcribe or stage_unloop uses the WAV up and deletes it. The other stages work from
 * texts already stored in the index, so those have to be written first. A stage with nothing to do
 * throws StageSkipped, while other exceptions mean failure or a stop. add_dialogue_stages ties the
 * stages to one shared set of services.
 */
#include "reelkit/ingest/stages/dialogue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/lines.h"
#include "reelkit/index/repo/vectors.h"
#include "reelkit/ingest/exchanges.h"
#include "reelkit/ingest/loudness.h"
#include "reelkit/ingest/stages/subtitles.h"
#include "reelkit/ingest/stages/voices.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/media/lang.h"
#include "reelkit/models/loads_ahead.h"
#include "reelkit/settings/storage.h"
#include "reelkit/speech/loops.h"
#include "reelkit/speech/transcriber.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/log.h"
#include "reelkit/util/pyjson.h"
#include "reelkit/util/text.h"

namespace reelkit::ingest::stages {

namespace fs = std::filesystem;

namespace {

util::Logger log() { return util::get_logger("reelkit.ingest.stages.dialogue"); }

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// Accepts an empty path and swallows file errors, so it can run in a catch block without replacing
// the exception being handled.
void remove_quietly(const std::optional<fs::path>& p) {
  if (!p) return;
  std::error_code ec;
  fs::remove(*p, ec);
}

// The iXML tracks of a field recorder's WAV, as the probe stored them ("tracks" of meta_json).
std::vector<media::WavTrack> stored_tracks(const std::optional<std::string>& meta_json) {
  std::vector<media::WavTrack> out;
  if (!meta_json || meta_json->empty()) return out;
  // With exceptions off, bad JSON parses to a discarded value. That isn't an object, so broken
  // metadata ends as no tracks rather than an error.
  auto meta = nlohmann::json::parse(*meta_json, nullptr, false);
  if (!meta.is_object() || !meta.contains("tracks") || !meta["tracks"].is_array()) return out;
  for (const auto& t : meta["tracks"]) {
    if (!t.is_object()) continue;
    media::WavTrack track;
    if (t.contains("channel") && t["channel"].is_number_integer()) track.channel = t["channel"].get<int64_t>();
    if (t.contains("name") && t["name"].is_string()) track.name = t["name"].get<std::string>();
    out.push_back(std::move(track));
  }
  return out;
}

// A steady clock doesn't jump when the system time is set, so the difference of two readings is
// real elapsed time.
double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Packs one row as half-precision floats, two bytes a value, so a row of 384 values becomes 768
// bytes.
std::string vector_bytes(const models::Matrix& m, size_t row) {
  return util::to_float16_bytes(std::span<const float>(m.row(row), m.cols));
}

// One WhisperTranscriber for the registry's life, rebuilt when the user's speech-model choice
// changes (the old one is closed outside the lock once the new one is in place).
class DefaultTranscriber {
 public:
  // The lock covers both the check and the building, so two callers can't build two transcribers
  // at once. A change of fast_indexing counts as much as a change of model. A caller that still
  // holds the replaced transcriber keeps the object alive, although it has been closed.
  std::shared_ptr<models::Transcriber> get(const StageContext& ctx) {
    std::shared_ptr<speech::WhisperTranscriber> old;
    std::shared_ptr<speech::WhisperTranscriber> now;
    {
      std::lock_guard lock(mutex_);
      if (!current_ || model_ != ctx.choices.whisper_model || fast_ != ctx.choices.fast_indexing) {
        // Moving leaves current_ empty, so if the constructor below throws, the next call finds
        // nothing and builds again.
        old = std::move(current_);
        model_ = ctx.choices.whisper_model;
        fast_ = ctx.choices.fast_indexing;
        current_ = std::make_shared<speech::WhisperTranscriber>(*ctx.settings, std::nullopt, model_, fast_);
      }
      now = current_;
    }
    if (old) old->close();
    return now;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<speech::WhisperTranscriber> current_;
  std::string model_;
  bool fast_ = false;
};

std::shared_ptr<models::Transcriber> transcriber_of(const StageContext& ctx, const DialogueServices& services) {
  auto t = services.transcriber(ctx);
  if (!t) throw std::runtime_error("no speech transcriber in this build");
  return t;
}

// Right before the extraction (see SpeechCheck): a speech model known to be missing, or one
// that fails to load now, fails the preparation with its own failure, before any audio is
// decoded for it.
void check_speech_model(const StageContext& ctx, const DialogueServices& services, SpeechCheck check) {
  // none asks nothing, known asks whether the model is known to be missing, and load asks that and
  // then tries to load it.
  if (check == SpeechCheck::none) return;
  if (services.speech_known_missing) services.speech_known_missing();
  if (check != SpeechCheck::load) return;
  auto transcriber = transcriber_of(ctx, services);
  // Loading ahead is an optional ability; an engine without LoadsAhead passes this check without
  // being asked to load.
  if (auto* ahead = dynamic_cast<models::LoadsAhead*>(transcriber.get())) ahead->load_ahead();
}

// The stream position and channel the loudness step measures: those the transcription chose.
std::pair<long long, std::optional<long long>> measured_stream(const StageContext& ctx,
                                                               const DialogueServices& services,
                                                               const index::Asset& asset,
                                                               const std::vector<media::AudioStream>& streams) {
  // The choice names a stream by its index, while decode_levels is given its place in the list of
  // audio streams. With audio streams 1 and 2 and a choice of 2, the position is 1. Without a
  // choice or a match it stays 0, the first in the list.
  long long position = 0;
  std::optional<long long> channel;
  if (auto choice = file_audio_choice(ctx, services, asset)) {
    for (size_t i = 0; i < streams.size(); ++i)
      if (streams[i].index == choice->stream_index) position = static_cast<long long>(i);
    channel = choice->channel;
  }
  return {position, channel};
}

}  // namespace

// No words give null rather than an empty list. Each word becomes [text, start, end] with the
// times rounded to hundredths: "hi" from 1.234 to 1.567 is stored as ["hi", 1.23, 1.57].
// stage_unloop reads the three back by position, so a change of order has to be made in both
// places.
std::optional<std::string> words_json(const std::vector<models::Word>& words) {
  if (words.empty()) return std::nullopt;
  util::json arr = util::json::array();
  for (const auto& w : words)
    arr.push_back(util::json::array({w.text, util::round_half_even(w.start_sec, 2), util::round_half_even(w.end_sec, 2)}));
  util::DumpOptions o;
  o.ensure_ascii = false;
  return util::py_dumps(arr, o);
}

std::optional<AudioChoice> file_audio_choice(const StageContext& ctx, const DialogueServices& services,
                                             const index::Asset& asset) {
  const auto streams = stored_audio_streams(asset.streams_json);
  if (streams.empty()) return std::nullopt;
  const auto tracks = stored_tracks(asset.meta_json);
  // A library row that is missing, null or empty leaves the preference at this default.
  std::string prefer = "original";
  ctx.db->session([&](index::Connection& conn) {
    auto row = conn.query_one("SELECT audio_pref FROM libraries WHERE id = ?", {asset.library_id});
    if (row && !row->is_null(0) && !row->text(0).empty()) prefer = row->text(0);
  });
  const fs::path path = asset.path;
  const std::string ffmpeg = ctx.settings->ffmpeg_path;
  // Handed over as a function, so a stream is measured when choose_audio asks for it and not
  // before. It refers to the locals above and must not outlive this call.
  LoudnessFn loudness = [&](long long index) {
    return services.measure_rms ? services.measure_rms(path, index, ffmpeg) : measure_rms(path, index, ffmpeg);
  };
  return choose_audio(streams, tracks, loudness, prefer, ctx.settings->search_language);
}

// The twin and subtitle checks come before the disk check, the model check and the extraction, so
// the cheap reasons to do nothing are found first. The result holds either reuse_from or a choice
// with a WAV, and whoever receives the WAV has to delete it.
std::shared_ptr<PreparedAudio> prepare_transcription(const StageContext& ctx, const DialogueServices& services,
                                                     SpeechCheck check) {
  const Settings& settings = *ctx.settings;
  const std::string asset_id = ctx.asset.id;
  std::optional<index::Asset> asset;
  // The row is read again instead of relying on ctx.asset, which is how a file removed in the
  // meantime is noticed.
  ctx.db->session([&](index::Connection& conn) { asset = index::get_asset(conn, asset_id); });
  if (!asset) throw StageSkipped("file removed");
  if (!settings.transcribe) throw StageSkipped("transcription disabled");
  if (stored_audio_streams(asset->streams_json).empty()) throw StageSkipped("no audio");

  std::optional<std::string> twin;
  ctx.db->session([&](index::Connection& conn) {
    twin = index::find_done_duplicate(conn, asset->fingerprint, asset_id, "transcribe",
                                      STAGE_VERSIONS.at("transcribe"));
  });
  if (twin) {
    auto reuse = std::make_shared<PreparedAudio>();
    reuse->reuse_from = twin;
    return reuse;
  }

  const fs::path path = asset->path;
  std::optional<AudioChoice> choice = file_audio_choice(ctx, services, *asset);
  const double d = asset->duration_sec.value_or(0);

  if (settings.skip_transcribe_if_subtitles && choice) {
    // An unknown length counts as one minute, and 0.1 is the floor: 90 seconds give 1.5, and 3
    // seconds give 0.1 instead of 0.05.
    const double minutes = std::max(0.1, (d > 0 ? d : 60.0) / 60.0);
    std::vector<index::Row> groups;
    ctx.db->session([&](index::Connection& conn) {
      groups = conn.query(
          "SELECT language, track, COUNT(*) AS n FROM utterances WHERE asset_id = ? AND source = 'subtitle' "
          "GROUP BY language, track",
          {asset_id});
    });
    // Subtitles in the language of the chosen stream or in the search language are enough to skip
    // the transcription. Groups stored without a language can't match either.
    std::vector<std::string> wanted;
    if (choice->language && !choice->language->empty()) wanted.push_back(*choice->language);
    if (!settings.search_language.empty()) wanted.push_back(settings.search_language);
    for (const auto& g : groups) {
      auto lang = g.opt_text("language");
      if (!lang) continue;
      bool match = false;
      for (const auto& w : wanted) match = match || media::same_language(w, lang);
      if (match && is_dialogue_track(g.opt_text("track").value_or(""), g.integer("n"), minutes))
        throw StageSkipped("subtitles in '" + *lang + "' already indexed");
    }
  }

  // Each second counts as 32,000 bytes with 5 % on top, and an unknown length as 3,600 seconds, so
  // such a file asks for about 121 million bytes.
  const auto need = static_cast<int64_t>((d > 0 ? d : 3600.0) * 32000 * 1.05);
  const fs::path cache = settings.cache_dir();
  const std::string what = "transcribing " + file_name(asset->path);
  if (services.ensure_free)
    services.ensure_free(cache, need, settings.min_free_gb, what);
  else
    ensure_free(cache, need, settings.min_free_gb, what);
  fs::create_directories(cache);
  // The name depends on the file's id alone, so two preparations of the same file must not run at
  // the same time: they would write to one WAV.
  const fs::path wav = cache / ("asr-" + asset_id + ".wav");
  check_speech_model(ctx, services, check);
  try {
    extract_for_asr(path, *choice, wav, settings.ffmpeg_path);
  } catch (const media::FFmpegError& e) {
    remove_quietly(wav);
    std::throw_with_nested(std::runtime_error(std::string("audio extraction failed: ") + e.what()));
  } catch (...) {
    // A stop or any other failure must not leave the file behind either.
    remove_quietly(wav);
    throw;
  }
  auto prepared = std::make_shared<PreparedAudio>();
  prepared->choice = choice;
  prepared->wav = wav;
  return prepared;
}

std::string stage_transcribe(StageContext& ctx, const DialogueServices& services) {
  std::shared_ptr<PreparedAudio> prep;
  if (auto pending = ctx.prepared()) {
    // Work of another type here means the stages are wired up wrongly, so it is an error and not a
    // reason to prepare again.
    prep = std::dynamic_pointer_cast<PreparedAudio>(pending);
    if (!prep) throw std::logic_error("prepared work of another kind for the transcription");
  } else {
    // Prepared here, right before the model runs: the model is loaded before the audio is
    // extracted, so a model that cannot be had costs no extraction.
    prep = prepare_transcription(ctx, services, SpeechCheck::load);
  }
  const std::string& asset_id = ctx.asset.id;
  // Looks for a finished identical file once more: one may have been transcribed since the
  // preparation, and copying its lines makes the WAV unnecessary.
  if (!prep->reuse_from) {
    ctx.db->session([&](index::Connection& conn) {
      prep->reuse_from = index::find_done_duplicate(conn, ctx.asset.fingerprint, asset_id, "transcribe",
                                                    STAGE_VERSIONS.at("transcribe"));
    });
  }
  if (prep->reuse_from) {
    remove_quietly(prep->wav);
    ctx.db->session([&](index::Connection& conn) {
      auto language = index::copy_utterances(conn, *prep->reuse_from, asset_id, "transcript");
      index::set_asset_language(conn, asset_id, language);
    });
    return "reused the transcript of an identical file";
  }
  if (!prep->wav || !prep->choice) throw std::logic_error("prepared audio without a WAV");

  const std::string name = file_name(ctx.asset.path);
  std::optional<double> last;
  auto clock = services.clock ? services.clock : monotonic_now;
  // The checkpoint on every call is what lets a stop end a long transcription, by an exception
  // thrown out of this callback. The detail is refreshed on the first call and then when more than
  // 2 seconds have passed since the last refresh. Halves round to the even number, so a fraction
  // of 0.125 shows as 12%.
  models::ProgressFn progress = [&](double fraction) {
    ctx.checkpoint();
    const double now = clock();
    if (!last || now - *last > 2.0) {
      last = now;
      const auto pct = static_cast<long long>(util::round_half_even(fraction * 100.0));
      ctx.set_detail("Transcribing " + name + " (" + std::to_string(pct) + "%)");
    }
  };
  std::optional<models::Transcript> transcript;
  std::string model_id;
  try {
    auto transcriber = transcriber_of(ctx, services);
    if (auto* whisper = dynamic_cast<speech::WhisperTranscriber*>(transcriber.get())) {
      // The whole-file run and its loop repair, apart: when a looping stretch cannot be
      // transcribed again, the lines are stored as recognised (loop included) rather than with
      // the repeats dropped, so the loop stays visible to the "unloop" step that follows and to
      // later scans, and no line is lost.
      transcript.emplace(whisper->run_once(*prep->wav, ctx.settings->whisper_language, progress, true));
      auto repaired = whisper->unloop_checked(*prep->wav, ctx.settings->whisper_language, transcript->segments);
      if (repaired.failed.empty())
        transcript->segments = std::move(repaired.segments);
      else
        log()->warn("{}: {} looping stretches left for loop repair", name, repaired.failed.size());
    } else {
      transcript.emplace(transcriber->transcribe(*prep->wav, ctx.settings->whisper_language, progress));
    }
    model_id = transcriber->model_id();
  } catch (...) {
    // Reached on a stop as well as on a failure; the success path deletes the WAV just below.
    remove_quietly(prep->wav);
    throw;
  }
  remove_quietly(prep->wav);

  std::vector<index::LineRow> rows;
  rows.reserve(transcript->segments.size());
  for (const auto& s : transcript->segments)
    rows.push_back({s.start_sec, s.end_sec, s.text, transcript->language, std::nullopt, words_json(s.words)});
  // The old transcript is replaced as a whole, so a rerun doesn't double its lines, and the file's
  // language changes in the same unit of work.
  ctx.db->session([&](index::Connection& conn) {
    index::replace_utterances(conn, asset_id, "transcript", rows);
    index::set_asset_language(conn, asset_id, transcript->language);
  });
  return model_id + "; " + prep->choice->reason + "; " + std::to_string(rows.size()) + " segments; language " +
         transcript->language.value_or("?");
}

// Works from the stored lines, so a file without loops is recognised before a transcriber is
// fetched or audio is extracted. The transcript is replaced at the very end, once no looping
// stretch is left as failed; the earlier exits leave it as it was.
std::string stage_unloop(StageContext& ctx, const DialogueServices& services) {
  const std::string& asset_id = ctx.asset.id;
  std::vector<index::LineRow> stored;
  ctx.db->session([&](index::Connection& conn) { stored = index::transcript_lines(conn, asset_id); });

  std::vector<models::TranscriptSegment> lines;
  lines.reserve(stored.size());
  for (const auto& r : stored) {
    models::TranscriptSegment seg;
    seg.start_sec = r.start_sec;
    seg.end_sec = r.end_sec;
    seg.text = r.text;
    // A line stored without words parses as an empty list. Exceptions are on here, so damaged JSON
    // fails the step, unlike in stored_tracks.
    auto words = nlohmann::json::parse(r.words_json && !r.words_json->empty() ? *r.words_json : "[]");
    for (const auto& w : words)
      seg.words.push_back({w.at(0).get<std::string>(), w.at(1).get<double>(), w.at(2).get<double>()});
    lines.push_back(std::move(seg));
  }
  const auto spans = speech::loop_spans_of(lines);
  if (spans.empty()) throw StageSkipped("no loops");

  auto transcriber = transcriber_of(ctx, services);
  // unloop_checked belongs to WhisperTranscriber, so with another engine the step is skipped
  // instead of failing.
  auto* whisper = dynamic_cast<speech::WhisperTranscriber*>(transcriber.get());
  if (!whisper) throw StageSkipped("this speech engine can't redo part of a file");

  auto prep = prepare_transcription(ctx, services);
  // prepare_transcription may name an identical file instead of making a WAV, and then there is no
  // audio to work on here.
  if (prep->reuse_from || !prep->wav) {
    remove_quietly(prep->wav);
    throw StageSkipped("an identical file's transcript is used");
  }
  speech::UnloopOutcome fixed;
  try {
    fixed = whisper->unloop_checked(*prep->wav, ctx.settings->whisper_language, lines);
  } catch (...) {
    remove_quietly(prep->wav);
    throw;
  }
  remove_quietly(prep->wav);

  if (!fixed.failed.empty()) {
    // Storing the stretch with its repeats dropped would hide the loop from the next scan's
    // check and lose the lines for good; keep the stored transcript whole and leave the step
    // unfinished so that the next scan tries again.
    log()->warn("{}: {} of {} looping stretches could not be transcribed again", file_name(ctx.asset.path),
                fixed.failed.size(), spans.size());
    throw std::runtime_error("couldn't transcribe " + std::to_string(fixed.failed.size()) + " of " +
                             std::to_string(spans.size()) +
                             " looping stretches again; the transcript is kept as it was until the next scan");
  }

  // Each new line takes the language of the stored line it comes from: the same start (to the
  // hundredth) and text, else the stored line it overlaps most, else the nearest one before it.
  auto language_of = [&](const models::TranscriptSegment& seg) -> std::optional<std::string> {
    const double start = util::round_half_even(seg.start_sec, 2);
    for (const auto& r : stored)
      if (util::round_half_even(r.start_sec, 2) == start && r.text == seg.text) return r.language;
    // Stored lines at 10-12 and 12-15 seconds overlap a new line at 11.5-14 by 0.5 and 2 seconds,
    // so the second gives the language. Lines that don't touch have an overlap of zero or less and
    // can't win; on a tie the earlier one stays.
    const index::LineRow* best = nullptr;
    double best_overlap = 0;
    for (const auto& r : stored) {
      double overlap = std::min(r.end_sec, seg.end_sec) - std::max(r.start_sec, seg.start_sec);
      if (overlap > best_overlap) best_overlap = overlap, best = &r;
    }
    // The loop doesn't stop at the first hit: the last stored line that starts no later than the
    // new one wins, which is the nearest before it as long as stored is in time order. A new line
    // ahead of them all takes the first line's language.
    if (!best)
      for (const auto& r : stored)
        if (r.start_sec <= seg.start_sec) best = &r;
    return best ? best->language : stored.front().language;
  };
  std::vector<index::LineRow> rows;
  rows.reserve(fixed.segments.size());
  for (const auto& s : fixed.segments)
    rows.push_back({s.start_sec, s.end_sec, s.text, language_of(s), std::nullopt, words_json(s.words)});
  ctx.db->session([&](index::Connection& conn) { index::replace_utterances(conn, asset_id, "transcript", rows); });
  return std::to_string(spans.size()) + " stretches transcribed again; " + std::to_string(stored.size()) + " -> " +
         std::to_string(rows.size()) + " lines";
}

std::string stage_semantic(StageContext& ctx, const DialogueServices& services) {
  auto embedder = services.text_embedder ? services.text_embedder(ctx) : nullptr;
  if (!embedder) throw std::runtime_error("no text embedder in this build");
  const std::string model = embedder->model_id();
  std::vector<index::TextToEmbed> lines, descriptions;
  ctx.db->session([&](index::Connection& conn) {
    std::tie(lines, descriptions) = index::texts_missing_vectors(conn, ctx.asset.id, model);
  });
  auto embed_all = [&](const std::vector<index::TextToEmbed>& items, const char* table) {
    // Each batch is saved before the next begins, so a stop at the checkpoint loses no finished
    // batch, and a rerun asks for the texts still without a vector.
    for (size_t at = 0; at < items.size(); at += EMBED_BATCH) {
      ctx.checkpoint();
      const size_t end = std::min(items.size(), at + EMBED_BATCH);
      std::vector<std::string> texts;
      for (size_t i = at; i < end; ++i) texts.push_back(items[i].text);
      models::Matrix m = embedder->embed_passages(texts);
      if (m.rows != texts.size())
        throw std::invalid_argument("the text embedder gave " + std::to_string(m.rows) + " vectors for " +
                                    std::to_string(texts.size()) + " texts");
      std::vector<index::VectorRow> rows;
      // m holds this batch alone, so its rows count from the batch's start: in a batch that begins
      // at item 64, item 70 is row 6.
      for (size_t i = at; i < end; ++i) rows.push_back({vector_bytes(m, i - at), items[i].id});
      ctx.db->session([&](index::Connection& conn) { index::save_vectors(conn, table, rows, model); });
    }
  };
  embed_all(lines, "utterances");
  embed_all(descriptions, "shots");
  if (lines.empty() && descriptions.empty()) {
    // Nothing left to embed can also mean a run stopped after its last batch, before its step
    // was recorded: the texts are embedded then, and the record says so.
    std::pair<int64_t, int64_t> had{0, 0};
    ctx.db->session([&](index::Connection& conn) { had = index::texts_with_vectors(conn, ctx.asset.id, model); });
    if (had.first == 0 && had.second == 0) throw StageSkipped("no text");
    return std::to_string(had.first) + " lines, " + std::to_string(had.second) + " descriptions already embedded; " +
           model;
  }
  return std::to_string(lines.size()) + " lines, " + std::to_string(descriptions.size()) + " descriptions; " + model;
}

// Everything is translated and embedded before the first write, so a stop or a failure on the way
// leaves the stored translations as they were. The new lines and their vectors then go in as one
// unit of work.
std::string stage_translate(StageContext& ctx, const DialogueServices& services) {
  const std::string target = ctx.settings->search_language;
  std::vector<index::TimedText> lines;
  ctx.db->session([&](index::Connection& conn) { lines = index::foreign_lines(conn, ctx.asset.id, target); });
  if (lines.empty()) throw StageSkipped("no speech in other languages than '" + target + "'");
  if (services.stop_llama) services.stop_llama();
  auto translator = services.translator ? services.translator(ctx) : nullptr;
  if (!translator) throw std::runtime_error("no translator in this build");
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.text);
  std::vector<Translation> translations = translator->translate(texts, target);
  ctx.checkpoint();
  auto embedder = services.text_embedder ? services.text_embedder(ctx) : nullptr;
  if (!embedder) throw std::runtime_error("no text embedder in this build");
  if (translations.size() != lines.size())
    throw std::invalid_argument("the translator gave " + std::to_string(translations.size()) + " lines for " +
                                std::to_string(lines.size()));
  std::vector<std::string> searched;
  // Each translation carries two texts: searched is what gets embedded, line is what is stored.
  for (const auto& t : translations) searched.push_back(t.searched);
  models::Matrix vectors = embedder->embed_passages(searched);
  if (vectors.rows != translations.size())
    throw std::invalid_argument("the text embedder gave " + std::to_string(vectors.rows) + " vectors for " +
                                std::to_string(translations.size()) + " translations");
  const std::string model = embedder->model_id();
  ctx.db->session([&](index::Connection& conn) {
    std::vector<index::TimedText> rows;
    for (size_t i = 0; i < lines.size(); ++i) rows.push_back({lines[i].start_sec, lines[i].end_sec, translations[i].line});
    // The ids are matched to rows by position. An empty entry has no stored line to attach a
    // vector to, so its vector is passed over.
    auto ids = index::replace_translations(conn, ctx.asset.id, target, rows);
    if (ids.size() != rows.size()) throw std::invalid_argument("translation ids do not match the lines");
    std::vector<index::VectorRow> vecs;
    for (size_t i = 0; i < ids.size(); ++i)
      if (ids[i]) vecs.push_back({vector_bytes(vectors, i), *ids[i]});
    index::save_vectors(conn, "utterances", vecs, model);
  });
  return std::to_string(translations.size()) + " lines into " + target + "; " + translator->model_id();
}

std::string stage_loudness(StageContext& ctx, const DialogueServices& services) {
  const auto streams = stored_audio_streams(ctx.asset.streams_json);
  if (streams.empty()) throw StageSkipped("no audio");
  std::vector<index::Utterance> lines;
  ctx.db->session([&](index::Connection& conn) { lines = index::utterances_of(conn, ctx.asset.id); });
  if (lines.empty()) throw StageSkipped("no dialogue");

  // A dual-audio release's lines are spoken on the stream the transcription chose (often not
  // the first one); measure that stream, and that channel when one was taken alone. The levels
  // may have been read ahead, several files at once, while earlier files were worked on.
  std::vector<float> levels;
  // The cast gives null both when nothing was prepared and when the work is of another type, and
  // the levels are then decoded here. stage_transcribe treats the wrong type as an error instead.
  if (auto ahead = std::dynamic_pointer_cast<LevelsRead>(ctx.prepared())) {
    levels = std::move(ahead->levels);
  } else {
    auto [position, channel] = measured_stream(ctx, services, ctx.asset, streams);
    try {
      levels = decode_levels(ctx.asset.path, ctx.settings->ffmpeg_path, position, 3600, channel);
    } catch (const media::FFmpegError& e) {
      std::throw_with_nested(std::runtime_error(std::string("audio decoding failed: ") + e.what()));
    }
  }
  std::vector<std::pair<double, double>> spans;
  for (const auto& l : lines) spans.emplace_back(l.start_sec, l.end_sec);
  // The values are matched to lines by position. A value may be empty; it is still handed to
  // set_loudness but doesn't count as loud.
  auto values = line_loudness(levels, spans);
  if (values.size() != lines.size()) throw std::logic_error("one loudness value per line expected");
  std::vector<index::LoudnessRow> rows;
  size_t loud = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    rows.push_back({values[i], lines[i].id});
    // The limit affects the count in the summary, not what is stored. A value of exactly 6.0
    // counts as loud.
    if (values[i] && *values[i] >= 6.0) ++loud;
  }
  ctx.db->session([&](index::Connection& conn) { index::set_loudness(conn, rows); });
  return std::to_string(lines.size()) + " lines, " + std::to_string(loud) + " loud";
}

// Returns null, not an error, when there is nothing to read: stage_loudness then makes its own
// checks and skips with the proper reason. Looking for a single line first spares the decoding of
// files without dialogue.
std::shared_ptr<PreparedWork> read_levels_ahead(const StageContext& ctx, const DialogueServices& services) {
  const auto streams = stored_audio_streams(ctx.asset.streams_json);
  if (streams.empty()) return nullptr;
  bool lines = false;
  ctx.db->session([&](index::Connection& conn) {
    lines = conn.query_one("SELECT 1 FROM utterances WHERE asset_id = ? LIMIT 1", {ctx.asset.id}).has_value();
  });
  if (!lines) return nullptr;
  auto read = std::make_shared<LevelsRead>();
  std::tie(read->position, read->channel) = measured_stream(ctx, services, ctx.asset, streams);
  read->levels = decode_levels(ctx.asset.path, ctx.settings->ffmpeg_path, read->position, 3600, read->channel);
  return read;
}

// Rebuilds the file's windows from scratch. The rows are gathered in memory and swapped in at the
// end, so a stop midway leaves the stored windows untouched but loses the batches embedded so far,
// unlike in stage_semantic.
std::string stage_exchanges(StageContext& ctx, const DialogueServices& services) {
  auto embedder = services.text_embedder ? services.text_embedder(ctx) : nullptr;
  if (!embedder) throw std::runtime_error("no text embedder in this build");
  std::vector<ExchangeLine> lines;
  ctx.db->session([&](index::Connection& conn) {
    for (auto& u : index::utterances_of(conn, ctx.asset.id))
      lines.push_back({u.id, u.start_sec, u.end_sec, u.text, u.source});
  });
  const auto exchanges = build_windows(lines);
  if (exchanges.empty()) throw StageSkipped("no dialogue");
  const std::string model = embedder->model_id();
  std::vector<index::WindowRow> rows;
  rows.reserve(exchanges.size());
  for (size_t at = 0; at < exchanges.size(); at += EMBED_BATCH) {
    ctx.checkpoint();
    const size_t end = std::min(exchanges.size(), at + EMBED_BATCH);
    std::vector<std::string> texts;
    for (size_t i = at; i < end; ++i) texts.push_back(exchanges[i].text);
    models::Matrix m = embedder->embed_passages(texts);
    if (m.rows != texts.size())
      throw std::invalid_argument("the text embedder gave " + std::to_string(m.rows) + " vectors for " +
                                  std::to_string(texts.size()) + " exchanges");
    for (size_t i = at; i < end; ++i) {
      const Exchange& ex = exchanges[i];
      // The ids of the lines in the exchange are kept as JSON text, and the model id goes with
      // each row to tell which model its vector came from.
      rows.push_back({ex.start, ex.end, ex.text, util::py_dumps(util::json(ex.line_ids)), vector_bytes(m, i - at), model});
    }
  }
  ctx.db->session([&](index::Connection& conn) { index::replace_windows(conn, ctx.asset.id, rows); });
  return std::to_string(rows.size()) + " exchanges; " + model;
}

// Chooses from the stream details alone: no recorder tracks are passed, and the loudness function
// returns no values. The result is the stream's own index, not its place in the list as
// measured_stream gives. Having no choice is an error here, while file_audio_choice reports it as
// an empty result.
long long voice_stream(const std::vector<media::AudioStream>& streams, const std::string& prefer,
                       const std::string& search_language) {
  LoudnessFn none = [](long long) { return std::vector<double>{}; };
  auto choice = choose_audio(streams, {}, none, prefer, search_language);
  if (!choice) throw std::invalid_argument("no audio stream to choose from");
  return choice->stream_index;
}

void add_dialogue_stages(StageRegistry& registry, DialogueServices services) {
  // The default has to be filled in before the services move into the shared constant copy that
  // the stages read. The lambda owns keeper, so the files handled through this registry share one
  // transcriber.
  if (!services.transcriber) {
    auto keeper = std::make_shared<DefaultTranscriber>();
    services.transcriber = [keeper](const StageContext& ctx) { return keeper->get(ctx); };
  }
  auto s = std::make_shared<const DialogueServices>(std::move(services));
  // The prefetch runs beside the transcription that holds the model: it only asks whether the
  // model is known to be missing.
  registry.set_prepare([s](StageContext& ctx) -> std::shared_ptr<PreparedWork> {
    return prepare_transcription(ctx, *s, SpeechCheck::known);
  });
  // The levels read here reach stage_loudness through ctx.prepared(); when null comes back, that
  // stage does the work itself.
  registry.set_read_ahead("loudness",
                          [s](StageContext& ctx) -> std::shared_ptr<PreparedWork> { return read_levels_ahead(ctx, *s); });
  registry.add("transcribe", [s](StageContext& ctx) { return stage_transcribe(ctx, *s); });
  registry.add("unloop", [s](StageContext& ctx) { return stage_unloop(ctx, *s); });
  registry.add("loudness", [s](StageContext& ctx) { return stage_loudness(ctx, *s); });
  // Without a text embedder, semantic, exchanges and translate aren't registered at all. translate
  // needs a translator as well, and sits inside this test because it embeds what it translates.
  if (s->text_embedder) {
    registry.add("semantic", [s](StageContext& ctx) { return stage_semantic(ctx, *s); });
    registry.add("exchanges", [s](StageContext& ctx) { return stage_exchanges(ctx, *s); });
    if (s->translator) registry.add("translate", [s](StageContext& ctx) { return stage_translate(ctx, *s); });
  }
}

}  // namespace reelkit::ingest::stages
