/*
 * Turns the frames of a shot, or a search text, into unit-length vectors by way of an embedding
 * server. Both paths wrap their input in the same chat-shaped prompt with a different instruction,
 * and read the answer through one parser. For frames the prompt must hold the server's current
 * image placeholder once per picture, so the placeholder is fetched and cached under the server's
 * start time. A restart between fetching and sending leads to one more attempt.
 */
#include "reelkit/models/video_embed.h"

#include <cmath>

#include "reelkit/models/served.h"
#include "reelkit/models/served_pins.h"
#include "reelkit/util/crypto.h"

namespace reelkit::models::video_embed {

using json = nlohmann::json;

const GgufModel MODEL = served::VIDEO_EMBED_MODEL();

std::string prompt(const std::string& content, const std::string& instruction) {
  return "<|im_start|>system\n" + instruction + "<|im_end|>\n<|im_start|>user\n" + content +
         "<|im_end|>\n<|im_start|>assistant\n";
}

std::vector<float> vector_of(const json& answer) {
  // The pointers step into the answer without copying the JSON; they stay valid because the
  // caller's answer outlives the call.
  const json* a = &answer;
  if (a->is_array()) {
    if (a->empty()) throw served::MissingField("the model server's answer is an empty list");
    a = &a->front();
  }
  const json* e = &served::field(*a, "embedding");
  if (e->is_array() && !e->empty() && e->front().is_array()) e = &e->back();
  std::vector<float> v = served::floats(*e);
  served::normalise(v, 1e-8f);
  return v;
}

// For 10 frames the steps are i * 9 / 3, giving 0, 3, 6, 9; for 6 they are 0, 1.67, 3.33, 5,
// giving 0, 2, 3, 5. No frames gives an empty list.
std::vector<size_t> kept_frames(size_t n) {
  std::vector<size_t> out;
  if (n <= MAX_FRAMES) {
    for (size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  // i * (n - 1) / 3 never falls halfway between two whole numbers, so rounding is plain.
  for (size_t i = 0; i < MAX_FRAMES; ++i)
    out.push_back(static_cast<size_t>(std::lround(double(i) * double(n - 1) / double(MAX_FRAMES - 1))));
  return out;
}

LlamaServerOptions server_options(const std::filesystem::path& models_dir, double min_free_gb, bool gpu,
                                  double idle_sec, int slots, bool text_only) {
  LlamaServerOptions o;
  o.models_dir = models_dir;
  // A copy, so the text-only branch can drop the projector from it while MODEL keeps its own.
  o.model = MODEL;
  // The context is given for all slots together: 4 slots need 16384 tokens in the scan form and
  // 2048 in the text-only form.
  int ctx = (text_only ? 512 : 4096) * slots;
  std::string batch = text_only ? "256" : "4096";
  o.args = {"--embedding", "--pooling", "last", "-c", std::to_string(ctx), "--parallel", std::to_string(slots),
            "-ub", batch, "-b", batch};
  if (text_only) {
    // A search only embeds its text: no projector, and a fraction of the scan form's memory.
    o.model.mmproj.reset();
    o.model.mmproj_sha256.reset();
    o.model.mmproj_mb = 0;
    o.download_mb = MODEL.size_mb;
    o.name = "search video embeddings";
  } else {
    o.download_mb = MODEL.size_mb + MODEL.mmproj_mb;
    o.name = "video embeddings";
  }
  o.min_free_gb = min_free_gb;
  o.idle_sec = idle_sec;
  o.gpu = gpu;
  return o;
}

VideoEmbedder::VideoEmbedder(const std::filesystem::path& models_dir, double min_free_gb, bool gpu, double idle_sec,
                             int slots, bool text_only, const ServerFactory& make_server)
    : server(make_server(server_options(models_dir, min_free_gb, gpu, idle_sec, slots, text_only))),
      slots_(slots),
      text_only_(text_only) {}

std::string VideoEmbedder::media_marker() {
  {
    // The lock covers only the look at the cache and is released before the request below, so a
    // slow server does not hold up threads that find a valid entry.
    std::lock_guard g(marker_lock_);
    if (marker_ && marker_->first == server->started_at()) return marker_->second;
  }
  json props = server->request("/props");
  const json& m = served::field(props, "media_marker");
  if (!m.is_string()) throw served::MissingField("the model server's \"media_marker\" is not text");
  // The start time is read after the request, since that request may itself have started the
  // server. An earlier reading would file the new placeholder under the old start.
  std::pair<double, std::string> fresh{server->started_at(), m.get<std::string>()};
  std::lock_guard g(marker_lock_);
  marker_ = fresh;
  return fresh.second;
}

std::vector<float> VideoEmbedder::embed_frames(const std::vector<std::string>& jpegs) {
  json data = json::array();
  auto kept = kept_frames(jpegs.size());
  for (size_t i : kept) data.push_back(util::base64_encode(jpegs[i]));
  for (int attempt = 1;; ++attempt) {
    // Read before the placeholder is fetched, so a start that happens during that fetch also
    // counts as a change when the request fails.
    double started = server->started_at();
    std::string marker = media_marker();
    std::string content;
    // One placeholder per kept frame, matching the number and order of the entries in data.
    for (size_t k = 0; k < kept.size(); ++k) content += marker;
    json body = {{"content", json{{"prompt_string", prompt(content, SHOT_INSTRUCTION)}, {"multimodal_data", data}}}};
    try {
      return vector_of(server->request("/embedding", body));
    } catch (const LlamaRequestFailed&) {
      // A server that started again meanwhile drew a new placeholder, so this prompt's is
      // stale: one more try with the new one. Anything else is a real failure.
      if (attempt >= 2 || server->started_at() == started) throw;
    }
  }
}

std::vector<float> VideoEmbedder::embed_query(const std::string& text) {
  return vector_of(server->request("/embedding", json{{"content", prompt(text, QUERY_INSTRUCTION)}}, QUERY_TIMEOUT));
}

}  // namespace reelkit::models::video_embed
