/*
 * Describes a picture in words by chaining four ONNX sessions and a tokenizer. caption prepares
 * the pixels, turns them into features, joins these to the embedded prompt, encodes the result and
 * then lets the decoder pick one token per step, feeding its cache tensors back in. load sets
 * sessions_, tok_ and prompt_embeds_ together, and a non-empty sessions_ is the sign that all
 * three are ready. These members are shared between threads, so they are used under lock_.
 */
#include "reelkit/models/florence.h"

#include <limits>
#include <stdexcept>

#include "reelkit/image/image.h"
#include "reelkit/util/text.h"

namespace reelkit::models::florence {

const std::map<std::string, std::string>& FILES() {
  static const std::map<std::string, std::string> files = {
      {"vision", "onnx/vision_encoder_quantized.onnx"},
      {"embed", "onnx/embed_tokens_quantized.onnx"},
      {"encoder", "onnx/encoder_model_quantized.onnx"},
      {"decoder", "onnx/decoder_model_merged_quantized.onnx"},
      {"tokenizer", "tokenizer.json"},
  };
  return files;
}

const std::map<std::string, std::string>& PROMPTS() {
  static const std::map<std::string, std::string> prompts = {
      {"caption", "What does the image describe?"},
      {"detailed", "Describe in detail what is shown in the image."},
  };
  return prompts;
}

std::vector<float> preprocess(std::string_view jpeg) {
  auto sized = util::resize(util::decode_rgb(jpeg), SIZE, SIZE, util::Filter::Bicubic);
  return util::to_chw(sized, {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f});
}

// Takes the last n-1 tokens and looks for earlier places where they occur; the token that followed
// there is banned. With 5 6 7 5 6 and n = 3 the ending 5 6 is found at the start, so 7 is banned.
// With n = 1 the ending is empty and every token used so far is banned.
std::set<int64_t> banned_by_ngram(const std::vector<int64_t>& tokens, size_t n) {
  std::set<int64_t> out;
  // Guarantees that n-1 tokens exist; otherwise `prefix` would point before the start of the
  // vector.
  if (n == 0 || tokens.size() + 1 < n) return out;
  size_t len = tokens.size();
  auto prefix = tokens.end() - std::ptrdiff_t(n - 1);
  for (size_t i = 0; i + n <= len; ++i)
    if (std::equal(tokens.begin() + std::ptrdiff_t(i), tokens.begin() + std::ptrdiff_t(i + n - 1), prefix))
      out.insert(tokens[i + n - 1]);
  return out;
}

std::string tidy(std::string_view text) {
  static const util::Regex space("\\s+");
  std::string out;
  for (const auto& piece : space.split(text)) {
    // White space at either end yields empty pieces; skipping them is what keeps blanks off the
    // ends of the result.
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// Names such as past_key_values.0.decoder.key must match the decoder's inputs exactly. caption
// renames the decoder's outputs to the same form, so each result replaces the entry it continues.
std::vector<std::string> cache_names() {
  std::vector<std::string> names;
  for (int layer = 0; layer < LAYERS; ++layer)
    for (const char* kind : {"decoder", "encoder"})
      for (const char* kv : {"key", "value"})
        names.push_back("past_key_values." + std::to_string(layer) + "." + kind + "." + kv);
  return names;
}

}  // namespace reelkit::models::florence

namespace reelkit::models {

namespace fl = florence;

// source_ is read from hooks_, not from the moved-from parameter, so hooks_ must stay declared
// before source_ in the class.
FlorenceCaptioner::FlorenceCaptioner(std::filesystem::path models_dir, int threads, double min_free_gb,
                                     std::string task, int max_tokens, ModelHooks hooks)
    : models_dir_(std::move(models_dir)),
      threads_(threads),
      min_free_gb_(min_free_gb),
      task_(std::move(task)),
      max_tokens_(max_tokens),
      hooks_(std::move(hooks)),
      source_(hooks_.source.value_or(ModelSource{fl::REPO, fl::REVISION})) {}

// Returns a local path, downloading the file if it is not cached. The same 277 MiB figure is
// passed for every file, whatever its own size. A key that is not in FILES makes at() throw.
std::string FlorenceCaptioner::file(const std::string& key) {
  const HubClient& hub = hooks_.hub ? *hooks_.hub : default_hub();
  DownloadNeed need{models_dir_, fl::DOWNLOAD_MB << 20, min_free_gb_, "downloading the shot description model"};
  return model_file(source_, fl::FILES().at(key), need, "", hub);
}

void FlorenceCaptioner::load() {
  if (!sessions_.empty()) return;
  // Everything is built aside and kept only when the whole load succeeds: a load that fails
  // part-way (a refused download, a missing tokenizer, an unknown task) leaves nothing behind,
  // so the next caption loads again instead of failing on half a model.
  SessionOptions options;
  options.intra_op_threads = threads_;
  options.inter_op_threads = 1;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  for (const char* part : {"vision", "embed", "encoder", "decoder"})
    sessions[part] = ort_library()->open_session(file(part), options);
  auto tok = std::make_shared<tokenizer::Tokenizer>(tokenizer::Tokenizer::from_file(file("tokenizer")));
  auto prompt = fl::PROMPTS().find(task_);
  if (prompt == fl::PROMPTS().end()) throw std::invalid_argument("unknown caption task: " + task_);
  // The prompt depends only on task_, so it is embedded once per load and reused for every
  // caption.
  auto ids = tok->encode(prompt->second).ids;
  Feed feed;
  feed.emplace("input_ids", Tensor::of_int64({1, int64_t(ids.size())}, ids));
  auto embeds = sessions["embed"]->run({}, feed).at(0);
  // The members are set only after the last step that fetches, parses or runs anything. sessions_
  // comes last because load and loaded judge by it alone.
  tok_ = std::move(tok);
  prompt_embeds_ = std::move(embeds);
  sessions_ = std::move(sessions);
}

namespace {

// Joins two (1, n, h) float tensors along the sequence axis.
Tensor join(const Tensor& a, const Tensor& b) {
  auto x = a.to_floats(), y = b.to_floats();
  if (a.shape().size() != 3 || b.shape().size() != 3 || a.shape()[2] != b.shape()[2])
    throw std::runtime_error("the picture features and the prompt differ in width");
  // With a first dimension of 1, the positions lie one after another in memory, so appending b's
  // values joins the sequences. Shapes (1,3,4) and (1,2,4) give 12 + 8 = 20 values, shaped
  // (1,5,4).
  x.insert(x.end(), y.begin(), y.end());
  return Tensor::of_floats({1, a.shape()[1] + b.shape()[1], a.shape()[2]}, x);
}

}  // namespace

std::string FlorenceCaptioner::caption(std::string_view jpeg) {
  std::vector<int64_t> generated;
  std::shared_ptr<tokenizer::Tokenizer> tok;
  // Done before the lock is taken, so several pictures can be prepared at once and an undecodable
  // one fails without loading the model.
  auto pixels = fl::preprocess(jpeg);
  {
    std::lock_guard g(lock_);
    load();
    tok = tok_;
    Feed vision;
    vision.emplace("pixel_values", Tensor::of_floats({1, 3, fl::SIZE, fl::SIZE}, pixels));
    auto features = sessions_.at("vision")->run({}, vision).at(0);
    auto joined = join(features, *prompt_embeds_);
    int64_t s = joined.shape()[1];
    // A single sequence has no padding, so every position is marked as real. The decoder gets the
    // same mask for the encoder's states.
    auto mask = Tensor::of_int64({1, s}, std::vector<int64_t>(size_t(s), 1));
    Feed enc;
    enc.emplace("attention_mask", mask);
    enc.emplace("inputs_embeds", joined);
    auto states = sessions_.at("encoder")->run({}, enc).at(0);

    std::map<std::string, Tensor> cache;
    // Nothing has been decoded yet, so each cache tensor has a past length of 0. They are still
    // passed on the first step, because the graph takes them as inputs either way.
    for (const auto& name : fl::cache_names())
      cache.emplace(name, Tensor(ElementType::Float, {1, fl::HEADS, 0, fl::HEAD_DIM}));
    auto& decoder = *sessions_.at("decoder");
    std::vector<std::string> out_names;
    for (const auto& info : decoder.outputs()) out_names.push_back(info.name);

    // The start token has the same id as EOS. It is only fed to the decoder and never tested
    // against EOS, so it does not end the loop.
    int64_t current = fl::DECODER_START;
    bool first = true;
    for (int step = 0; step < max_tokens_; ++step) {
      Feed e;
      e.emplace("input_ids", Tensor::of_int64({1, 1}, std::vector<int64_t>{current}));
      auto embed = sessions_.at("embed")->run({}, e).at(0);
      Feed d;
      d.emplace("encoder_attention_mask", mask);
      d.emplace("encoder_hidden_states", states);
      d.emplace("inputs_embeds", embed);
      d.emplace("use_cache_branch", Tensor::of_bools({1}, {!first}));
      for (const auto& [name, t] : cache) d.emplace(name, t);
      auto outs = decoder.run({}, d);
      if (outs.size() != out_names.size())
        throw std::runtime_error("the decoder returned " + std::to_string(outs.size()) + " outputs for " +
                                 std::to_string(out_names.size()) + " names");
      auto logits = outs[0].to_floats();
      const auto& shape = outs[0].shape();
      size_t vocab = size_t(shape.back());
      // The scores of the newest position are the last `vocab` values. For a shape of (1, 1,
      // vocab) the offset is 0.
      size_t last = logits.size() - vocab;
      for (size_t i = 1; i < outs.size(); ++i) {
        std::string name = out_names[i];
        // For example, present.0.decoder.key becomes past_key_values.0.decoder.key; 7 is the
        // length of "present".
        auto at = name.find("present");
        if (at != std::string::npos) name.replace(at, 7, "past_key_values");
        // Decoder entries are replaced after every step because they grow with the text. Encoder
        // entries depend only on `states`, which stay the same for the whole caption, so those of
        // the first step are kept.
        if (first || name.find(".decoder.") != std::string::npos) cache.insert_or_assign(name, std::move(outs[i]));
      }
      first = false;
      int64_t token;
      // The first choice is forced, but the decoder run above is still needed because it fills the
      // cache. The forced token goes into `generated` and uses up a step, so a limit of 60 leaves
      // at most 59 chosen tokens.
      if (step == 0) {
        token = fl::BOS;
      } else {
        auto banned = fl::banned_by_ngram(generated, fl::NO_REPEAT_NGRAM);
        float best = -std::numeric_limits<float>::infinity();
        token = 0;
        bool any = false;
        for (size_t v = 0; v < vocab; ++v) {
          if (banned.count(int64_t(v))) continue;
          // `any` lets the first allowed token win even if its score is minus infinity, so a
          // banned token is not picked by default. The strict comparison gives ties to the lowest
          // id.
          if (!any || logits[last + v] > best) {
            best = logits[last + v];
            token = int64_t(v);
            any = true;
          }
        }
      }
      if (token == fl::EOS) break;
      generated.push_back(token);
      current = token;
    }
  }
  return fl::tidy(tok->decode(generated, true));
}

// Waits for a caption that is in its locked part. Emptying sessions_ is what makes the next
// caption load again; tok_ stays until that load replaces it.
void FlorenceCaptioner::unload() {
  std::lock_guard g(lock_);
  sessions_.clear();
  prompt_embeds_.reset();
}

bool FlorenceCaptioner::loaded() const {
  std::lock_guard g(lock_);
  return !sessions_.empty();
}

}  // namespace reelkit::models
