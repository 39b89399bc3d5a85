/*
 * Turns pictures into tags, names, ratings and vectors with an ONNX classifier. A label's row
 * number in the CSV is also its index in the model's score row, and the index lists in Labels, the
 * thresholds and the fingerprint rest on that match. On first use the tagger fetches the label
 * file and model, saves a graph copy that also outputs the classification layer's input, and opens
 * a session. Each batch is then prepared, run under the lock and cut into rows, which tag_result
 * turns into one result per picture. The text helpers work on stored tags and label names without
 * a model.
 */
#include "reelkit/models/tagger.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>

#include "reelkit/image/image.h"
#include "reelkit/models/ort_copies.h"
#include "reelkit/models/ort_session.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/text.h"

namespace reelkit::models::tagger {

namespace fs = std::filesystem;

namespace {

// Matches whole words between underscores or at the ends of the label, so "ass" hits "ass_focus"
// but not "glasses". The pattern is compiled once, on first call.
const util::Regex& blocked_re() {
  static const util::Regex re(
      "(?:^|_)(?:nude|naked|nudity|nipples?|areolae?|breasts?|boobs?|sideboob|underboob|cleavage|underwear|"
      "panties|pantsu|pantyshot|bra|lingerie|thong|topless|bottomless|crotch|groin|cameltoe|ass|butt|buttocks|"
      "anus|anal|pussy|vagina|vaginal|penis|testicles?|erection|cum|semen|sex|orgasm|masturbation|fellatio|"
      "cunnilingus|paizuri|handjob|footjob|bdsm|bondage|rape|loli|shota|condom|vibrator|dildo|lactation|ahegao|"
      "hetero|yaoi|yuri|lewd|tentacles?|upskirt|spread|pubic|undressing|futanari|bukkake|incest|guro|nsfw|"
      "aroused|seductive|sexually)(?:_|$)");
  return re;
}

// Unlike blocked_re the words are unanchored, so a hit anywhere in the label counts: "long_hair"
// and "hairclip" both match through "hair". Changing this list changes the length and slot order
// of the fingerprint, so vectors made before and after no longer line up.
const util::Regex& appearance_re() {
  static const util::Regex re(
      "hair|eyes|eyebrows|ears|horns?|bangs|ponytail|braid|twintails|bun|ahoge|scar|mark|freckles|glasses|"
      "eyepatch|mask|headband|hairband|ribbon|hair_ornament|earrings|hat|helmet|hood|kimono|haori|uniform|"
      "jacket|coat|scarf|armor|cape|tattoo|fang|teeth|skin|mole|beard|facial|makeup|bandage|bow");
  return re;
}

// Entries are written with spaces, the form tag_result gives its tags, and compared exactly,
// including case. The transparent std::less<> lets a string_view be looked up without building a
// string.
const std::set<std::string, std::less<>>& meta_tags() {
  static const std::set<std::string, std::less<>> tags = {"1boy",           "1girl",
                                                          "2boys",          "2girls",
                                                          "3boys",          "3girls",
                                                          "4boys",          "4girls",
                                                          "5boys",          "6+boys",
                                                          "6+girls",        "absurdres",
                                                          "anime coloring", "blurry",
                                                          "border",         "chinese text",
                                                          "comic",          "cowboy shot",
                                                          "depth of field", "english text",
                                                          "female focus",   "highres",
                                                          "japanese text",  "korean text",
                                                          "letterboxed",    "looking at viewer",
                                                          "male focus",     "multiple boys",
                                                          "multiple girls", "no humans",
                                                          "official style", "parody",
                                                          "portrait",       "screencap",
                                                          "signature",      "simple background",
                                                          "solo",           "solo focus",
                                                          "speech bubble",  "subtitled",
                                                          "text",           "translated",
                                                          "upper body",     "watermark"};
  return tags;
}

// One CSV record (RFC 4180 quoting) from `line`.
std::vector<std::string> csv_fields(const std::string& line) {
  // Starting with one empty field means an empty line yields one field and "a,,b" yields three.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one quote character, so the second is skipped; a
      // lone quote ends the quoted part.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        out.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        out.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else if (c != '\r') {
      // Carriage returns outside quotes are dropped, so the last column of a CRLF file compares
      // equal to its plain name.
      out.back() += c;
    }
  }
  return out;
}

}  // namespace

const std::map<std::string, std::string>& FILES() {
  static const std::map<std::string, std::string> files = {{"model", "model.onnx"}, {"tags", "selected_tags.csv"}};
  return files;
}

bool blocked(std::string_view name) { return blocked_re().search(name).has_value(); }
bool appearance(std::string_view name) { return appearance_re().search(name).has_value(); }
bool meta_tag(std::string_view tag) { return meta_tags().count(tag) > 0; }

// The limit counts kept tags, not examined ones: "solo, long hair, 1girl, smile, hat" with limit 2
// gives "long hair" and "smile".
std::vector<std::string> clean_tags(const std::optional<std::string>& tags, size_t limit) {
  std::vector<std::string> kept;
  // The loop tests the limit only after adding a tag, so zero has to be answered here or one tag
  // would slip through.
  if (limit == 0) return kept;
  std::string text = tags.value_or("");
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string piece = util::strip(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty() && !meta_tag(piece) && piece.find('(') == std::string::npos) kept.push_back(piece);
    // The text after the last comma has been handled by the time this ends the loop, so a list
    // without a trailing comma loses nothing.
    if (kept.size() >= limit || comma == std::string::npos) break;
    start = comma + 1;
  }
  return kept;
}

// The show suffix goes first, since its own underscores would otherwise become words:
// "red_fox_(some_show)" is cut to "red_fox" and then becomes "Red Fox".
std::string pretty_name(std::string_view tag) {
  static const util::Regex show("_\\(.*\\)$");
  std::string base = show.sub(tag, "", 1);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t us = base.find('_', start);
    std::string piece = base.substr(start, us == std::string::npos ? std::string::npos : us - start);
    // A space is added per underscore even when a piece is empty, so "a__b" keeps two spaces
    // between its words.
    if (start > 0) out += ' ';
    if (!piece.empty()) {
      size_t first = 0;
      // Moves `first` past one whole code point, so a first letter of several bytes is upper-cased
      // intact rather than split.
      util::next_code_point(piece, first);
      out += util::upper(piece.substr(0, first)) + util::lower(piece.substr(first));
    }
    if (us == std::string::npos) break;
    start = us + 1;
  }
  return out;
}

std::vector<float> prep(std::string_view jpeg, int size) {
  // Padding to a square before resizing keeps the picture's proportions. The result must be size *
  // size * 3 floats, because tag() copies it into a slot of that length.
  auto square = util::white_square(util::decode_rgb(jpeg));
  return util::to_hwc_bgr(util::resize(square, size, size, util::Filter::Bicubic));
}

Labels read_labels(const fs::path& csv) {
  std::ifstream in(csv);
  if (!in) throw std::runtime_error("couldn't read " + csv.filename().string());
  std::string line;
  if (!std::getline(in, line)) throw std::runtime_error(csv.filename().string() + " is empty");
  auto header = csv_fields(line);
  // Columns are found by header name, so their order in the file does not matter; a missing one
  // stops the load.
  auto col = [&](const std::string& name) {
    auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end()) throw std::runtime_error(csv.filename().string() + " has no \"" + name + "\" column");
    return size_t(it - header.begin());
  };
  size_t name_col = col("name"), cat_col = col("category");
  Labels labels;
  while (std::getline(in, line)) {
    // Blank lines take no position, so they do not shift the labels after them against the scores.
    if (line.empty() || line == "\r") continue;
    auto f = csv_fields(line);
    if (f.size() <= std::max(name_col, cat_col)) throw std::runtime_error("short row in " + csv.filename().string());
    // Every data row takes a position and a name, even when its category is none of the three
    // below. Skipping such a row would shift all later labels onto the wrong scores.
    size_t pos = labels.names.size();
    labels.names.push_back(f[name_col]);
    // A category that does not start with a number makes stoll throw, which ends the load.
    long long cat = std::stoll(f[cat_col]);
    if (cat == 0)
      labels.general.push_back(pos);
    else if (cat == 4)
      labels.characters.push_back(pos);
    else if (cat == 9)
      labels.ratings.push_back(pos);
  }
  // Both derived lists leave out blocked labels, so appearance is a subset of safe_general, and
  // both keep file order.
  for (size_t i : labels.general) {
    bool b = blocked(labels.names[i]);
    if (!b) labels.safe_general.push_back(i);
    if (!b && appearance(labels.names[i])) labels.appearance.push_back(i);
  }
  return labels;
}

bool add_embedding_output(const fs::path& src, const fs::path& dst) {
  onnx::ModelProto model;
  {
    std::ifstream in(src, std::ios::binary);
    if (!in || !model.ParseFromIstream(&in))
      throw std::runtime_error(src.filename().string() + " is not an ONNX model");
  }
  const auto& graph = model.graph();
  if (graph.output_size() == 0) throw std::runtime_error(src.filename().string() + " has no output");
  std::set<std::string> weights;
  for (const auto& t : graph.initializer()) weights.insert(t.name());
  // The pointers refer to nodes inside `model`, so the node list must not change while the walk
  // uses them.
  std::map<std::string, const onnx::NodeProto*> producers;
  for (const auto& n : graph.node())
    for (const auto& o : n.output()) producers[o] = &n;

  std::string name = graph.output(0).name();
  std::optional<std::string> embedding;
  // Walks back from the scores towards the input. With x -> Gemm(x, W) -> Sigmoid -> output, step
  // 0 finds the Sigmoid and moves to its input, and step 1 finds the Gemm and takes x as the
  // embedding.
  for (int step = 0; step < 10 && !embedding; ++step) {
    auto it = producers.find(name);
    if (it == producers.end()) throw std::runtime_error("no node of the tagger graph makes " + name);
    const auto& n = *it->second;
    bool layer = n.op_type() == "MatMul" || n.op_type() == "Gemm";
    // A MatMul of two computed tensors has no stored weight, so it is passed over like any other
    // node.
    bool has_weight =
        std::any_of(n.input().begin(), n.input().end(), [&](const std::string& i) { return weights.count(i) > 0; });
    if (layer && has_weight) {
      // Takes the first input that is not a stored weight, so the weight may stand on either side
      // of the product.
      for (const auto& i : n.input())
        if (!weights.count(i)) {
          embedding = i;
          break;
        }
      if (!embedding) throw std::runtime_error("the classification layer of the tagger graph has no data input");
      break;
    }
    // Follows the first input that some node makes; weights and graph inputs are skipped, so
    // Add(bias, x) leads on to x.
    auto next =
        std::find_if(n.input().begin(), n.input().end(), [&](const std::string& i) { return producers.count(i) > 0; });
    if (next == n.input().end())
      throw std::runtime_error("no node of the tagger graph feeds " + n.op_type() + " " + n.name());
    name = *next;
  }
  if (!embedding) return false;
  auto* out = model.mutable_graph()->add_output();
  // The new output only names a tensor the graph already computes, so no node is added. It is
  // appended last, which puts it at index 1 when the model had one output; tag() reads it there.
  out->set_name(*embedding);
  out->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto_DataType_FLOAT);
  fs::create_directories(dst.parent_path());
  // The temporary file sits in the same folder, so the rename stays on one file system and `dst`
  // appears only when complete. embedding_model() relies on this, as it takes an existing file for
  // a finished one.
  fs::path tmp = dst;
  tmp.replace_extension(".tmp");
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    // Flushing inside the check catches a failure in bytes still buffered; the braces then close
    // the stream before the rename.
    if (!o || !model.SerializeToOstream(&o) || !o.flush()) {
      util::remove_quietly(tmp);
      throw std::runtime_error("couldn't write " + tmp.filename().string());
    }
  }
  fs::rename(tmp, dst);
  return true;
}

}  // namespace reelkit::models::tagger

namespace reelkit::models {

namespace fs = std::filesystem;
namespace t = tagger;

// The two ratings are added, so 0.25 questionable and 0.2 explicit make 0.45 and count as unsafe
// although neither reaches 0.4 alone. A missing rating counts as 0.
bool TagResult::unsafe() const {
  double q = rating.count("questionable") ? rating.at("questionable") : 0.0;
  double e = rating.count("explicit") ? rating.at("explicit") : 0.0;
  return q + e >= t::UNSAFE_RATING_THRESHOLD;
}

// The score pointer must cover at least labels.names.size() floats, since the index lists are used
// unchecked; tag() verifies this before calling.
TagResult tag_result(const t::Labels& labels, const float* p, std::optional<std::vector<float>> embedding) {
  TagResult r;
  for (size_t i : labels.ratings) r.rating[labels.names[i]] = double(p[i]);
  if (!labels.characters.empty()) {
    // Finds the best-scoring character; on a tie the earlier label stays.
    size_t ch = labels.characters.front();
    for (size_t i : labels.characters)
      if (p[i] > p[ch]) ch = i;
    // Thresholds are compared in the scores' own precision.
    if (p[ch] >= float(t::GUESS_THRESHOLD)) r.guess = std::make_pair(labels.names[ch], double(p[ch]));
    // This threshold is the higher one, so the guess is already set when it is met: 0.5 gives only
    // a guess, 0.95 gives both.
    if (p[ch] >= float(t::CHARACTER_THRESHOLD)) r.character = r.guess;
  }
  for (size_t i : labels.safe_general)
    if (p[i] >= float(t::GENERAL_THRESHOLD)) {
      std::string name = labels.names[i];
      std::replace(name.begin(), name.end(), '_', ' ');
      r.tags.emplace_back(std::move(name), double(p[i]));
    }
  // The stable sort leaves equal scores in label order, so the same scores give the same list.
  std::stable_sort(r.tags.begin(), r.tags.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // No threshold applies here: each appearance label gives one score, so fingerprints from the
  // same label file have equal length and matching slots.
  for (size_t i : labels.appearance) r.fingerprint.push_back(p[i]);
  r.embedding = std::move(embedding);
  // Needs the ratings filled in above. Only the tags are cleared; names, fingerprint and embedding
  // stay.
  if (r.unsafe()) r.tags.clear();
  return r;
}

// source_ must read the member hooks_, as the parameter has been moved from by then. That works
// because hooks_ is declared before source_.
AnimeTagger::AnimeTagger(fs::path models_dir, int threads, double min_free_gb, ModelHooks hooks)
    : models_dir_(std::move(models_dir)),
      threads_(threads),
      min_free_gb_(min_free_gb),
      hooks_(std::move(hooks)),
      source_(hooks_.source.value_or(ModelSource{t::REPO, t::REVISION})) {}

std::string AnimeTagger::file(const std::string& key) {
  const HubClient& hub = hooks_.hub ? *hooks_.hub : default_hub();
  // The shift turns mebibytes into bytes: 380 << 20 is 398458880. The same figure is used for the
  // small label file as for the model.
  DownloadNeed need{models_dir_, t::DOWNLOAD_MB << 20, min_free_gb_, "downloading the anime tagger"};
  return model_file(source_, t::FILES().at(key), need, "", hub);
}

std::string AnimeTagger::embedding_model() {
  std::string src = file("model");
  // Eight characters of the revision go into the name, so a model from another revision gets its
  // own edited copy instead of reusing a stale one.
  fs::path dst = models_dir_ / t::MODEL_ID / ("model-embedding-" + source_.revision.substr(0, 8) + ".onnx");
  if (fs::is_regular_file(dst)) return dst.string();
  // Without a classification layer the plain model is used, and since nothing was saved, the
  // search runs again at the next load.
  return t::add_embedding_output(src, dst) ? dst.string() : src;
}

std::shared_ptr<Session> AnimeTagger::load() {
  if (session_) return session_;
  auto labels = std::make_shared<const t::Labels>(t::read_labels(file("tags")));
  std::string path = embedding_model();
  // The float16 copy is made from the path chosen above, so it must come after the graph edit to
  // include the embedding output.
  if (gpu_likely()) path = float16_copy(path, false);
  auto sess = create_session(path, threads_);
  auto inputs = sess->inputs();
  // Dimension 1 is the picture's height, and the width is taken to be the same. A dimension
  // without a fixed value is refused, as prep() needs a number.
  if (inputs.empty() || inputs[0].shape.size() < 2 || !inputs[0].shape[1].value)
    throw std::runtime_error("the tagger model does not take a picture of a fixed size");
  // Members are set only after the steps that can fail, and session_ last, because it is what
  // marks the tagger as loaded. A failed load therefore starts afresh next time.
  input_ = inputs[0].name;
  size_ = int(*inputs[0].shape[1].value);
  labels_ = std::move(labels);
  path_ = path;
  session_ = sess;
  return session_;
}

std::vector<TagResult> AnimeTagger::tag(const std::vector<std::string>& jpegs, size_t batch) {
  if (batch < 1) throw std::invalid_argument("batch must be at least 1");
  std::shared_ptr<Session> sess;
  std::shared_ptr<const t::Labels> labels;
  std::string input;
  int size = 0;
  {
    // Everything the batches need is copied out under the lock, so the loop below never reads
    // members that another call may be replacing.
    std::lock_guard g(lock_);
    sess = load();
    labels = labels_;
    input = input_;
    size = size_;
  }
  std::vector<TagResult> results;
  const size_t plane = size_t(size) * size_t(size) * 3;
  for (size_t start = 0; start < jpegs.size(); start += batch) {
    // The last batch may be short: 20 pictures in batches of 8 run as 8, 8 and 4.
    size_t n = std::min(batch, jpegs.size() - start);
    std::vector<float> stacked(n * plane);
    for (size_t i = 0; i < n; ++i) {
      auto one = t::prep(jpegs[start + i], size);
      std::copy(one.begin(), one.end(), stacked.begin() + i * plane);
    }
    Feed feed;
    feed.emplace(input, Tensor::of_floats({int64_t(n), size, size, 3}, stacked));
    std::vector<Tensor> outs;
    {
      std::lock_guard g(lock_);
      outs = sess->run({}, feed);
    }
    auto scores = outs.at(0).to_floats();
    // The row width comes from the output itself. Extra scores are ignored, but fewer than the
    // labels would make tag_result read into the next row or past the end.
    size_t width = scores.size() / n;
    if (width < labels->names.size()) throw std::runtime_error("the tagger model gave fewer scores than labels");
    std::vector<float> emb;
    size_t emb_width = 0;
    if (outs.size() > 1) {
      emb = outs[1].to_floats();
      emb_width = emb.size() / n;
    }
    for (size_t i = 0; i < n; ++i) {
      std::optional<std::vector<float>> e;
      // Cuts out row i of the second output; with a single output the embedding stays unset rather
      // than empty.
      if (outs.size() > 1) e.emplace(emb.begin() + i * emb_width, emb.begin() + (i + 1) * emb_width);
      results.push_back(tag_result(*labels, scores.data() + i * width, std::move(e)));
    }
  }
  return results;
}

void AnimeTagger::unload() {
  std::lock_guard g(lock_);
  // Drops only the tagger's own reference. The other members keep old values until load() sets
  // them again.
  session_.reset();
}

bool AnimeTagger::loaded() const {
  std::lock_guard g(lock_);
  return session_ != nullptr;
}

std::optional<std::string> AnimeTagger::model_path() const {
  std::lock_guard g(lock_);
  // path_ outlives unload(), so the session decides whether there is a path to report.
  if (!session_) return std::nullopt;
  return path_;
}

}  // namespace reelkit::models
