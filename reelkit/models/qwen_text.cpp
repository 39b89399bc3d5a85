/*
 * Turns texts into vectors, and texts plus a search into relevance scores, by sending JSON
 * requests to two llama-server children. The option builders describe each child, and the
 * constructors pass that description to a server factory. Embedding runs batch after batch on the
 * calling thread: texts are cut, sent, put back in input order and scaled by served::matrix_of.
 * Scoring cuts texts the same way but spreads them over parallel requests through
 * served::run_in_order, then merges the parts once all of them have ended.
 */
#include "reelkit/models/qwen_text.h"

#include <algorithm>
#include <map>

#include "reelkit/models/served.h"
#include "reelkit/models/served_pins.h"

namespace reelkit::models::qwen_text {

using json = nlohmann::json;

// Copied from function-local statics, which are built on their first call, so the values here do
// not depend on the order in which source files are initialised.
const GgufModel EMBED_MODEL = served::EMBED_MODEL();
const GgufModel RERANK_MODEL = served::RERANK_MODEL();

const char* const INSTRUCT =
    "Instruct: Given a video editor's search, retrieve the dialogue lines or shot descriptions that match it\n"
    "Query: ";

std::vector<std::string> embed_args(bool small) {
  // The small form commits about 0.85 GB instead of 1.4 GB and gives the same vectors.
  if (small) return {"--embedding", "--pooling", "last", "-c", "2048", "--parallel", "1", "-ub", "512", "-b", "512"};
  // llama-server divides the context among its parallel slots, so both forms leave 2048 tokens a
  // slot: 4096 / 2 here and 2048 / 1 above.
  return {"--embedding", "--pooling", "last", "-c", "4096", "--parallel", "2", "-ub", "1024", "-b", "1024"};
}

std::vector<std::string> rerank_args() {
  // The 8 slots share the context, which leaves 8192 / 8 = 1024 tokens for one query and text
  // pair.
  return {"--reranking", "-c", "8192", "--parallel", "8", "-ub", "2048", "-b", "2048", "-fa", "on"};
}

LlamaServerOptions embed_options(const std::filesystem::path& models_dir, double min_free_gb, bool gpu,
                                 double idle_sec, bool small) {
  LlamaServerOptions o;
  o.models_dir = models_dir;
  o.model = EMBED_MODEL;
  o.args = embed_args(small);
  o.min_free_gb = min_free_gb;
  o.download_mb = EMBED_MB;
  o.idle_sec = idle_sec;
  o.gpu = gpu;
  o.name = "text embeddings";
  return o;
}

LlamaServerOptions rerank_options(const std::filesystem::path& models_dir, double min_free_gb, bool gpu,
                                  double idle_sec) {
  LlamaServerOptions o;
  o.models_dir = models_dir;
  o.model = RERANK_MODEL;
  o.args = rerank_args();
  o.min_free_gb = min_free_gb;
  o.download_mb = RERANK_MB;
  o.idle_sec = idle_sec;
  o.gpu = gpu;
  o.name = "reranker";
  return o;
}

std::vector<std::pair<size_t, size_t>> parts(size_t n) {
  std::vector<std::pair<size_t, size_t>> out;
  // Rounding up keeps the number of parts at SPLIT or below. Ten texts give 13 / 4 = 3 and the
  // parts (0,3), (3,3), (6,3), (9,1); five give only three parts, (0,2), (2,2), (4,1). Zero texts
  // give none.
  size_t size = std::max<size_t>(1, (n + SPLIT - 1) / SPLIT);
  for (size_t start = 0; start < n; start += size) out.emplace_back(start, std::min(size, n - start));
  return out;
}

// `server` is declared before models_dir_, so it is initialised first and its options copy the
// path before the move empties it. Swapping the two members would hand the server a moved-from
// path.
QwenTextEmbedder::QwenTextEmbedder(std::filesystem::path models_dir, double min_free_gb, bool gpu, double idle_sec,
                                   bool small, const ServerFactory& make_server)
    : server(make_server(embed_options(models_dir, min_free_gb, gpu, idle_sec, small))),
      models_dir_(std::move(models_dir)) {}

// `batch` has to be at least 1, because `start` advances by it. A failing batch throws away the
// rows of the earlier ones: the caller gets all vectors or an exception.
Matrix QwenTextEmbedder::embed(const std::vector<std::string>& texts, size_t batch, double timeout) {
  if (texts.empty()) return Matrix{};
  std::vector<std::vector<float>> rows;
  rows.reserve(texts.size());
  for (size_t start = 0; start < texts.size(); start += batch) {
    size_t end = std::min(texts.size(), start + batch);
    json input = json::array();
    for (size_t i = start; i < end; ++i) {
      // The server refuses an empty input; one space embeds as nothing said.
      std::string t = served::first_chars(texts[i], MAX_CHARS);
      input.push_back(t.empty() ? " " : t);
    }
    json answer = server->request("/v1/embeddings", json{{"input", input}}, timeout);
    const json& data = served::field(answer, "data");
    if (!data.is_array()) throw served::MissingField("the model server's \"data\" is not a list");
    // The ordered map sorts the answers by index, so the rows follow the input even when the
    // server lists them otherwise.
    std::map<long long, std::vector<float>> by_index;
    for (const auto& item : data) {
      long long index = served::field(item, "index").get<long long>();
      by_index[index] = served::floats(served::field(item, "embedding"));
    }
    // A repeated index replaces the earlier vector and so shows up here as well: answers 0, 1, 1
    // for three texts leave two entries and throw.
    if (by_index.size() != end - start)
      throw served::MissingField("the model server answered " + std::to_string(by_index.size()) + " vectors for " +
                                 std::to_string(end - start) + " texts");
    for (auto& [_, row] : by_index) rows.push_back(std::move(row));
  }
  return served::matrix_of(rows, 1e-8f);
}

Matrix QwenTextEmbedder::embed_passages(const std::vector<std::string>& texts) { return embed(texts); }

Matrix QwenTextEmbedder::embed_queries(const std::vector<std::string>& texts) {
  std::vector<std::string> prefixed;
  prefixed.reserve(texts.size());
  // embed cuts the joined string, so the instruction uses up part of MAX_CHARS and an overlong
  // search loses its end.
  for (const auto& t : texts) prefixed.push_back(INSTRUCT + t);
  return embed(prefixed, EMBED_BATCH, QUERY_TIMEOUT);
}

std::vector<float> QwenTextEmbedder::embed_query(const std::string& text) {
  // One text yields exactly one row, since embed throws on any other count; row(0) therefore
  // exists.
  Matrix m = embed_queries({text});
  return std::vector<float>(m.row(0), m.row(0) + m.cols);
}

Reranker::Reranker(const std::filesystem::path& models_dir, double min_free_gb, bool gpu, double idle_sec,
                   const ServerFactory& make_server)
    : server(make_server(rerank_options(models_dir, min_free_gb, gpu, idle_sec))) {}

std::vector<double> Reranker::scores(const std::string& query, const std::vector<std::string>& docs) {
  std::vector<double> out(docs.size(), 0.0);
  if (docs.empty()) return out;
  std::vector<std::string> cut;
  cut.reserve(docs.size());
  for (const auto& d : docs) cut.push_back(served::first_chars(d, MAX_CHARS));
  auto ps = parts(cut.size());
  // One slot per part, sized before the threads start: each task writes only found[k], so no lock
  // is needed.
  std::vector<std::vector<std::pair<size_t, double>>> found(ps.size());
  served::run_in_order(ps.size(), ps.size(), "rerank", [&](size_t k) {
    auto [start, count] = ps[k];
    json documents = std::vector<std::string>(cut.begin() + long(start), cut.begin() + long(start + count));
    json answer = server->request("/v1/rerank", json{{"query", query}, {"documents", documents}});
    const json& results = served::field(answer, "results");
    if (!results.is_array()) throw served::MissingField("the model server's \"results\" is not a list");
    for (const auto& item : results) {
      long long index = served::field(item, "index").get<long long>();
      double score = served::field(item, "relevance_score").get<double>();
      // An index outside its own part would overwrite another part's text: it names nothing.
      if (index < 0 || static_cast<size_t>(index) >= count) continue;
      // The server counts from 0 within each part. With ten texts, index 2 of the part (3,3) is
      // text 5, while index 3 there is dropped above.
      found[k].emplace_back(start + static_cast<size_t>(index), score);
    }
  });
  // Runs only after run_in_order has joined its threads. If an answer names a text twice, the
  // later score wins.
  for (const auto& part : found)
    for (auto [pos, score] : part)
      out[pos] = score;
  return out;
}

}  // namespace reelkit::models::qwen_text
