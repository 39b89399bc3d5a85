// Models of the tokenizer engine: BPE (merges by rank, byte fallback, word prefix and suffix,
// unknown token), Unigram (Viterbi over the token scores) and WordPiece (greedy longest match).
#include "reelkit/tokenizer/parts.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <unordered_map>

namespace reelkit::tokenizer::detail {
namespace {

// Token -> id table with open addressing: a load touches every entry of a large vocabulary
// several times (the merges look up three tokens each), and node-based maps spend that time in
// cache misses. Each slot keeps part of the hash so most probes never touch the text.
class Vocab {
 public:
  // Call before the first insert, as it empties the slots without clearing the tokens. The size is
  // a power of two, which the masks in the probe loops need, and at least twice n: 10 tokens get
  // 32 slots.
  void reserve(size_t n) {
    size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    slots_.assign(cap, 0);
    tokens_.reserve(n);
    ids_.reserve(n);
  }
  void insert(std::string token, uint32_t id) {
    // Keeps at least half the slots free, which guarantees that every probe meets an empty slot
    // and ends. With 16 slots the ninth token makes 18 > 16 and the table doubles.
    if (slots_.empty() || (tokens_.size() + 1) * 2 > slots_.size()) grow();
    uint64_t h = hash(token);
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      uint64_t slot = slots_[i];
      if (slot == 0) {
        tokens_.push_back(std::move(token));
        ids_.push_back(id);
        // The upper half of a slot holds the upper hash bits, the lower half the token's index
        // plus one. The size is taken after the push, so the third token stores 3 and is read back
        // as index 2; 0 is left to mean empty.
        slots_[i] = (h & kHashMask) | tokens_.size();
        return;
      }
      size_t index = (slot & kIndexMask) - 1;
      if ((slot & kHashMask) == (h & kHashMask) && tokens_[index] == token) {
        ids_[index] = id;  // a repeated key: the last one wins, as in a JSON object
        return;
      }
    }
  }
  std::optional<uint32_t> find(std::string_view token) const { return find_hashed(token, raw_hash(token)); }
  // The hash is built one byte at a time, so a caller that grows a key byte by byte (the
  // Viterbi pass) pays for each byte once instead of rehashing every prefix.
  static constexpr uint64_t kHashSeed = 0xcbf29ce484222325ull;
  // One step of raw_hash: hashing "ab" equals taking the value for "a" and stepping it with 'b'.
  // Keep the two in agreement, or find_hashed misses tokens.
  static uint64_t hash_step(uint64_t raw, unsigned char c) { return (raw ^ c) * 0x100000001b3ull; }
  static uint64_t raw_hash(std::string_view s) {
    uint64_t h = kHashSeed;
    for (char c : s) h = hash_step(h, static_cast<unsigned char>(c));
    return h;
  }
  // raw must be raw_hash(token), not yet passed through finish(). A finished value cannot be
  // extended by hash_step, which is why finishing happens here.
  std::optional<uint32_t> find_hashed(std::string_view token, uint64_t raw) const {
    if (slots_.empty()) return std::nullopt;
    uint64_t h = finish(raw);
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      uint64_t slot = slots_[i];
      if (slot == 0) return std::nullopt;
      size_t index = (slot & kIndexMask) - 1;
      // The stored hash bits filter out most collisions, but the text comparison decides, as two
      // tokens may share those bits.
      if ((slot & kHashMask) == (h & kHashMask) && tokens_[index] == token) return ids_[index];
    }
  }
  size_t size() const { return tokens_.size(); }
  const std::vector<std::string>& tokens() const { return tokens_; }
  const std::vector<uint32_t>& ids() const { return ids_; }

 private:
  static constexpr uint64_t kIndexMask = (uint64_t{1} << 32) - 1;
  static constexpr uint64_t kHashMask = ~kIndexMask;
  // Folds upper bits into the lower ones, which choose the starting slot.
  static uint64_t finish(uint64_t raw) { return raw ^ (raw >> 29); }
  static uint64_t hash(std::string_view s) { return finish(raw_hash(s)); }
  // Rebuilds the slots alone; tokens_ and ids_ do not move, so slot values are copied unchanged.
  // No text is compared, since the stored tokens are already distinct.
  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
    for (uint64_t slot : old) {
      if (slot == 0) continue;
      // The hash is computed anew because a slot keeps just its upper half, while the position
      // comes from the lower bits.
      uint64_t h = hash(tokens_[(slot & kIndexMask) - 1]);
      size_t i = h & (slots_.size() - 1);
      while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }
  std::vector<uint64_t> slots_;
  std::vector<std::string> tokens_;
  std::vector<uint32_t> ids_;
};

std::optional<uint32_t> find(const Vocab& v, std::string_view token) { return v.find(token); }

// Pair of ids -> (rank, merged id), open addressing for the same reason as Vocab.
class MergeTable {
 public:
  struct Entry {
    uint64_t key = kEmpty;
    uint32_t rank = 0;
    uint32_t merged = 0;
  };
  // Call before the first insert: the entries are wiped but count_ is not reset.
  void reserve(size_t n) {
    size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    slots_.assign(cap, Entry{});
  }
  void insert(uint64_t key, uint32_t rank, uint32_t merged) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    for (size_t i = mix(key) & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == key) {  // a repeated pair: the later rank wins, as the reference reads them
        slots_[i].rank = rank;
        slots_[i].merged = merged;
        return;
      }
      if (slots_[i].key == kEmpty) {
        slots_[i] = {key, rank, merged};
        ++count_;
        return;
      }
    }
  }
  // Returns null for a pair without a merge. The pointer refers into slots_, so an insert that
  // grows the table invalidates it.
  const Entry* find(uint64_t key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = mix(key) & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == key) return &slots_[i];
      if (slots_[i].key == kEmpty) return nullptr;
    }
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  // A key holds the right id in its low half. Without mixing, pairs that share a right id would
  // all start at the same slot.
  static uint64_t mix(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    return k;
  }
  void grow() {
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Entry{});
    // insert counts the entries again while refilling. The doubled table is at most a quarter full
    // afterwards, so these inserts do not call grow in turn.
    count_ = 0;
    for (const auto& e : old)
      if (e.key != kEmpty) insert(e.key, e.rank, e.merged);
  }
  std::vector<Entry> slots_;
  size_t count_ = 0;
};

// Reverse vocabulary; ids may have gaps. A dense table while the ids stay close to the
// vocabulary's size; a sparse map when a file numbers its tokens far beyond it (an id of 2^31
// in a small vocabulary would otherwise ask for a table of 2^31 entries).
struct ReverseVocab {
  // The pointers refer to strings inside the Vocab given to build. That Vocab must outlive this
  // object and take no more inserts, which could move its strings.
  std::vector<const std::string*> by_id;
  std::unordered_map<uint32_t, const std::string*> sparse;
  // 64 bits wide because the largest id may be 2^32 - 1, whose successor does not fit in 32.
  uint64_t end = 0;  // one past the largest id
  void build(const Vocab& v) {
    uint64_t top = 0;
    for (uint32_t id : v.ids()) top = std::max<uint64_t>(top, id);
    by_id.clear();
    sparse.clear();
    end = v.size() == 0 ? 0 : top + 1;
    if (v.size() == 0) return;
    // For 100 tokens the limit is 1224: a top id of 1223 gets a dense table of 1224 pointers, and
    // 1224 goes to the map. Where tokens share an id, both forms keep the later one.
    if (top < 2 * static_cast<uint64_t>(v.size()) + 1024) {
      by_id.assign(static_cast<size_t>(top) + 1, nullptr);
      for (size_t k = 0; k < v.size(); ++k) by_id[v.ids()[k]] = &v.tokens()[k];
    } else {
      sparse.reserve(v.size());
      for (size_t k = 0; k < v.size(); ++k) sparse[v.ids()[k]] = &v.tokens()[k];
    }
  }
  const std::string* find(uint32_t id) const {
    // A non-empty map means build chose the sparse form. Otherwise the dense table answers, with
    // null for a gap and for an id past its end.
    if (!sparse.empty()) {
      auto it = sparse.find(id);
      return it == sparse.end() ? nullptr : it->second;
    }
    return id < by_id.size() ? by_id[id] : nullptr;
  }
  std::optional<std::string> get(uint32_t id) const {
    const std::string* t = find(id);
    if (!t) return std::nullopt;
    return *t;
  }
};

// Moves the tokens out of the tables, so a vocabulary can be taken once. Insertion follows file
// order, which is what makes the last of a repeated token win.
Vocab read_vocab_map(ModelTables& t, const char* model) {
  if (t.vocab != ModelTables::Vocab::Map) throw TokenizerError(std::string("the ") + model + " model has no vocab object");
  Vocab v;
  v.reserve(t.vocab_map.size());
  for (auto& [token, id] : t.vocab_map) v.insert(std::move(token), id);
  t.vocab_map.clear();
  return v;
}

// A missing, null or non-string value counts as absent. An empty string counts as set.
std::optional<std::string> opt_string(const json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  return j[key].get<std::string>();
}

bool flag(const json& j, const char* key, bool fallback) {
  return j.contains(key) && j[key].is_boolean() ? j[key].get<bool>() : fallback;
}

// Upper-case and always two digits, so 10 gives "<0x0A>". A vocabulary that spells its byte tokens
// otherwise is not matched.
std::string byte_token(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "<0x%02X>", b);
  return buf;
}

class Bpe : public Model {
 public:
  Bpe(const json& j, ModelTables& t) {
    vocab_ = read_vocab_map(t, "BPE");
    // Built once vocab_ is in its final place, since reverse_ keeps pointers into it.
    reverse_.build(vocab_);
    unk_ = opt_string(j, "unk_token");
    prefix_ = opt_string(j, "continuing_subword_prefix");
    suffix_ = opt_string(j, "end_of_word_suffix");
    fuse_unk_ = flag(j, "fuse_unk", false);
    byte_fallback_ = flag(j, "byte_fallback", false);
    ignore_merges_ = flag(j, "ignore_merges", false);
    // A dropout of 0 or null is accepted, as it asks for no random skipping of merges.
    if (j.contains("dropout") && j["dropout"].is_number() && j["dropout"].get<double>() > 0.0)
      throw TokenizerError("the BPE model's dropout is not supported by this tokenizer engine");
    merges_.reserve(t.merges.size());
    uint32_t rank = 0;
    std::string joined;
    // Ranks follow the list order. All three tokens must exist at load, so merge_word can work on
    // ids alone and never has to look up a merged text.
    for (const auto& [a, b] : t.merges) {
      joined.assign(a);
      joined.append(b);
      auto ia = find(vocab_, a), ib = find(vocab_, b), im = find(vocab_, joined);
      if (!ia || !ib || !im) throw TokenizerError("the BPE merge of \"" + a + "\" and \"" + b + "\" uses a token missing from the vocab");
      merges_.insert(key(*ia, *ib), rank++, *im);
    }
  }

  void tokenize(std::string_view word, std::vector<Token>& out) const override {
    if (word.empty()) return;
    // Despite its name the flag does not turn merging off: it lets a word that is itself a token
    // bypass the merges, and any other word goes on below.
    if (ignore_merges_) {
      if (auto id = find(vocab_, word)) {
        out.push_back({*id, std::string(word)});
        return;
      }
    }
    std::vector<uint32_t> ids;
    bool cached = false;
    {
      // Readers share the lock and copy the ids out, so nothing refers into the cache once it is
      // released.
      std::shared_lock lock(cache_mutex_);
      auto it = cache_.find(word);
      if (it != cache_.end()) {
        ids = it->second;
        cached = true;
      }
    }
    if (!cached) {
      // Runs with no lock held, so a slow word does not stop other threads. Two threads may work
      // out the same word; the results are equal and emplace keeps the first.
      ids = merge_word(word);
      if (word.size() < kCacheWordBytes) {
        std::unique_lock lock(cache_mutex_);
        // A full cache takes no new words and evicts none, which bounds its memory together with
        // the limit on word length.
        if (cache_.size() < kCacheEntries) cache_.emplace(std::string(word), ids);
      }
    }
    // Dereferenced without a test because every id here came from vocab_, which reverse_ covers
    // completely.
    for (uint32_t id : ids) out.push_back({id, *reverse_.find(id)});
  }

  std::optional<uint32_t> token_to_id(std::string_view token) const override { return find(vocab_, token); }
  std::optional<std::string> id_to_token(uint32_t id) const override { return reverse_.get(id); }
  size_t vocab_size() const override { return vocab_.size(); }
  uint64_t id_end() const override { return reverse_.end; }
  std::string word_end_suffix() const override { return suffix_.value_or(""); }

 private:
  static constexpr size_t kCacheWordBytes = 256;
  static constexpr size_t kCacheEntries = 10000;

  // The order of the pair counts: (1, 2) and (2, 1) are different merges.
  static uint64_t key(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }

  // A node of a doubly linked list stored in a vector. prev and next are indexes, with -1 for
  // none. Merged nodes are flagged as gone and not erased, so the positions held by queued
  // candidates stay valid.
  struct Symbol {
    uint32_t id;
    int prev;
    int next;
    bool gone;
  };
  struct Candidate {
    uint32_t rank;
    int pos;
    uint32_t new_id;
    // With std::greater this makes the queue yield the lowest rank first and, for equal ranks, the
    // leftmost position. Rank 2 at position 5 comes before rank 3 at position 0.
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };

  // Call only when unk_ is set. The lookup happens when an unknown character turns up, so a
  // vocabulary lacking the token loads and fails on first need.
  uint32_t unk_id() const {
    auto id = find(vocab_, *unk_);
    if (!id) throw TokenizerError("the BPE model's unknown token \"" + *unk_ + "\" is missing from its vocab");
    return *id;
  }

  // Splits the word into characters, maps each to an id, then repeatedly applies the best-ranked
  // merge until none is left. For "abc" with merges a+b (rank 0) and ab+c (rank 1), the first
  // merge makes ab, c, which queues the second and ends in the single id of "abc".
  std::vector<uint32_t> merge_word(std::string_view w) const {
    std::vector<Symbol> symbols;
    symbols.reserve(w.size());
    auto add = [&](uint32_t id) {
      int n = static_cast<int>(symbols.size());
      symbols.push_back({id, n - 1, n + 1, false});
    };
    // Held back so that a following unknown can join it. For two unknown characters in a row,
    // fuse_unk leaves one id; without it the second pushes the first out and two ids result.
    int64_t pending_unk = -1;  // an unknown stretch not yet added
    std::string s;
    for (size_t i = 0, n = 0; i < w.size(); i += n) {
      next_char(w, i, n);
      s.clear();
      // The prefix goes on every character but the first and the suffix on the last, so a
      // one-character word gets the suffix alone.
      if (i != 0 && prefix_) s += *prefix_;
      s.append(w.substr(i, n));
      if (i + n >= w.size() && suffix_) s += *suffix_;
      if (auto id = find(vocab_, s)) {
        if (pending_unk >= 0) {
          add(static_cast<uint32_t>(pending_unk));
          pending_unk = -1;
        }
        add(*id);
        continue;
      }
      if (byte_fallback_) {
        std::vector<uint32_t> bytes;
        for (char c : s) {
          auto id = find(vocab_, byte_token(static_cast<unsigned char>(c)));
          if (!id) break;
          bytes.push_back(*id);
        }
        // Fallback applies if every byte of s has a token; a missing one ends the loop early, and
        // the counts then differ. s includes any prefix or suffix, so their bytes count too.
        if (bytes.size() == s.size()) {
          for (uint32_t id : bytes) add(id);
          continue;
        }
      }
      // Without an unk_token the character contributes no id.
      if (unk_) {
        if (pending_unk >= 0 && !fuse_unk_) add(static_cast<uint32_t>(pending_unk));
        if (pending_unk < 0 || !fuse_unk_) pending_unk = unk_id();
      }
    }
    if (pending_unk >= 0) add(static_cast<uint32_t>(pending_unk));
    // add gives each symbol a next index, which for the last one points past the end.
    if (!symbols.empty()) symbols.back().next = -1;

    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    // Queues the merge of the symbol at pos with its right neighbour, if there is one. Earlier
    // entries for pos stay in the queue and are sorted out when popped.
    auto consider = [&](int pos) {
      int nx = symbols[static_cast<size_t>(pos)].next;
      if (nx < 0) return;
      if (const auto* m = merges_.find(key(symbols[static_cast<size_t>(pos)].id, symbols[static_cast<size_t>(nx)].id)))
        queue.push({m->rank, pos, m->merged});
    };
    for (int p = 0; p + 1 < static_cast<int>(symbols.size()); ++p) consider(p);
    while (!queue.empty()) {
      Candidate top = queue.top();
      queue.pop();
      Symbol& left = symbols[static_cast<size_t>(top.pos)];
      // Entries may be outdated by merges made since they were queued: the symbol may have been
      // absorbed or have lost its last neighbour. The next test looks the pair up again and drops
      // the entry if it now gives another token.
      if (left.gone || left.next < 0) continue;
      Symbol& right = symbols[static_cast<size_t>(left.next)];
      const auto* m = merges_.find(key(left.id, right.id));
      if (!m || m->merged != top.new_id) continue;  // stale entry
      left.id = top.new_id;
      right.gone = true;
      left.next = right.next;
      if (right.next >= 0) symbols[static_cast<size_t>(right.next)].prev = top.pos;
      // The new symbol forms new pairs on both sides, so both are considered. All other pairs are
      // unchanged and already queued where a merge exists.
      if (left.prev >= 0) consider(left.prev);
      consider(top.pos);
    }
    std::vector<uint32_t> ids;
    // A merge keeps the left node and flags the right one, so reading the vector in order gives
    // the ids in text order.
    for (const auto& sym : symbols)
      if (!sym.gone) ids.push_back(sym.id);
    return ids;
  }

  Vocab vocab_;
  ReverseVocab reverse_;
  MergeTable merges_;
  std::optional<std::string> unk_, prefix_, suffix_;
  bool fuse_unk_ = false, byte_fallback_ = false, ignore_merges_ = false;
  // Mutable because tokenize is const and still fills the cache. The mutex guards cache_ alone;
  // the other members do not change after construction.
  mutable std::shared_mutex cache_mutex_;
  // is_transparent here and on the comparison lets find take a string_view without building a
  // std::string for each word.
  struct CacheHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::unordered_map<std::string, std::vector<uint32_t>, CacheHash, std::equal_to<>> cache_;
};

class Unigram : public Model {
 public:
  Unigram(const json& j, ModelTables& t) {
    if (t.vocab != ModelTables::Vocab::List) throw TokenizerError("the Unigram model has no vocab list");
    entries_ = std::move(t.vocab_list);
    ids_.reserve(entries_.size());
    // An entry's id is its index in the list, so no reverse table is needed. For a repeated text
    // the lookup gives the later index, while both ids still map back to it.
    for (uint32_t id = 0; id < entries_.size(); ++id) {
      ids_.insert(entries_[id].first, id);
      max_bytes_ = std::max(max_bytes_, entries_[id].first.size());
    }
    // Real vocabularies hold pieces of a few dozen bytes; one huge entry must not make every
    // position of the text scan that far. Longer entries keep their ids but are never chosen
    // by the pass.
    max_bytes_ = std::min(max_bytes_, MAX_UNIGRAM_PIECE_BYTES);
    if (!entries_.empty()) {
      // Starts from a real score and not from the 0.0 default, which would be too low a minimum if
      // all scores were positive.
      min_score_ = entries_[0].second;
      for (const auto& p : entries_) min_score_ = std::min(min_score_, p.second);
    }
    if (j.contains("unk_id") && j["unk_id"].is_number_unsigned()) {
      unk_id_ = j["unk_id"].get<uint32_t>();
      if (*unk_id_ >= entries_.size()) throw TokenizerError("the Unigram model's unk_id is outside its vocab");
    }
    byte_fallback_ = flag(j, "byte_fallback", false);
  }

  // Tries three ways for each chunk: the chunk as one token, one token per byte, then the unknown
  // token. The lookup is repeated here because a chunk fused from unknown characters may itself be
  // a token.
  void tokenize(std::string_view s, std::vector<Token>& out) const override {
    for (const auto& chunk : viterbi(s)) {
      if (auto id = find(ids_, chunk)) {
        out.push_back({*id, chunk});
        continue;
      }
      if (byte_fallback_) {
        std::vector<Token> bytes;
        for (char c : chunk) {
          std::string t = byte_token(static_cast<unsigned char>(c));
          auto id = find(ids_, t);
          if (!id) break;
          bytes.push_back({*id, t});
        }
        // All bytes must have tokens; otherwise the partial list is dropped.
        if (bytes.size() == chunk.size()) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      if (!unk_id_) throw TokenizerError("the Unigram model meets an unknown token but has no unk_id");
      // The token carries the unknown entry's own text, not the text it replaces.
      out.push_back({*unk_id_, entries_[*unk_id_].first});
    }
  }

  std::optional<uint32_t> token_to_id(std::string_view token) const override { return find(ids_, token); }
  std::optional<std::string> id_to_token(uint32_t id) const override {
    if (id >= entries_.size()) return std::nullopt;
    return entries_[id].first;
  }
  size_t vocab_size() const override { return entries_.size(); }
  uint64_t id_end() const override { return entries_.size(); }

 private:
  static constexpr double kUnknownPenalty = 10.0;

  // Finds the split of s with the highest sum of scores. A forward pass records, for every
  // character border reached, the best last piece ending there; a backward walk along the start
  // fields then recovers the pieces.
  std::vector<std::string> viterbi(std::string_view s) const {
    struct Best {
      double score = 0.0;
      // -1 means that no piece ends here yet, so the first candidate is taken whatever its score.
      int64_t start = -1;
      uint32_t id = 0;
    };
    std::vector<Best> best(s.size() + 1);
    // Below every entry's score: with a minimum of -12.5 an unknown character costs -22.5, so it
    // is used mainly where nothing else fits.
    double unk_score = min_score_ - kUnknownPenalty;
    for (size_t start = 0, n = 0; start < s.size(); start += n) {
      next_char(s, start, n);
      double here = best[start].score;
      bool single = false;
      // Every vocabulary entry that starts here, shortest first; entries are whole characters.
      size_t limit = std::min(s.size(), start + max_bytes_);
      // Covers the first character; the inner loop then extends the hash by each further
      // character's bytes instead of starting over.
      uint64_t raw = Vocab::raw_hash(s.substr(start, n));
      for (size_t end = start + n, m = 0; end <= limit; end += m) {
        if (auto id = ids_.find_hashed(s.substr(start, end - start), raw)) {
          Best& target = best[end];
          double candidate = entries_[*id].second + here;
          // Strictly greater, so a tie keeps the earlier start and thus the longer piece. With a
          // and b at -1 and ab at -2, "ab" stays whole.
          if (target.start < 0 || candidate > target.score) target = {candidate, static_cast<int64_t>(start), *id};
          if (end - start == n) single = true;
        }
        if (end == s.size()) break;
        next_char(s, end, m);
        for (size_t k = end; k < end + m; ++k) raw = Vocab::hash_step(raw, static_cast<unsigned char>(s[k]));
      }
      // A character with no entry of its own gets an unknown edge. This keeps the next border
      // reachable, so the backward walk finds a valid start at each step.
      if (!single) {
        if (!unk_id_) throw TokenizerError("the Unigram model meets an unknown character but has no unk_id");
        Best& target = best[start + n];
        double candidate = unk_score + here;
        if (target.start < 0 || candidate > target.score) target = {candidate, static_cast<int64_t>(start), *unk_id_};
      }
    }
    std::vector<std::string> chunks;
    std::string unknown;  // consecutive unknown stretches, fused, gathered back to front
    for (size_t end = s.size(); end > 0;) {
      const Best& node = best[end];
      auto start = static_cast<size_t>(node.start);
      // Compares ids, so the unknown entry matched literally in the text is treated as unknown
      // too.
      if (unk_id_ && node.id == *unk_id_) {
        // The walk runs from the end of the text, so earlier characters must go in front.
        prepend(unknown, s.substr(start, end - start));
      } else {
        if (!unknown.empty()) {
          chunks.push_back(std::move(unknown));
          // A moved-from string has an unspecified value; clearing makes it empty for the next
          // stretch.
          unknown.clear();
        }
        chunks.emplace_back(s.substr(start, end - start));
      }
      end = start;
    }
    if (!unknown.empty()) chunks.push_back(std::move(unknown));
    std::reverse(chunks.begin(), chunks.end());
    return chunks;
  }

  std::vector<std::pair<std::string, double>> entries_;
  Vocab ids_;
  size_t max_bytes_ = 0;  // the longest entry, in bytes
  double min_score_ = 0.0;
  std::optional<uint32_t> unk_id_;
  bool byte_fallback_ = false;
};

class WordPiece : public Model {
 public:
  WordPiece(const json& j, ModelTables& t) {
    vocab_ = read_vocab_map(t, "WordPiece");
    reverse_.build(vocab_);
    unk_ = opt_string(j, "unk_token").value_or("[UNK]");
    prefix_ = opt_string(j, "continuing_subword_prefix").value_or("##");
    if (j.contains("max_input_chars_per_word") && j["max_input_chars_per_word"].is_number_unsigned())
      max_chars_ = j["max_input_chars_per_word"].get<size_t>();
  }

  // Takes the longest token at each position. With un, ##aff and ##able in the vocabulary,
  // "unaffable" gives those three. If any position has no match, the whole word becomes a single
  // unknown token.
  void tokenize(std::string_view w, std::vector<Token>& out) const override {
    size_t chars = 0;
    // The limit counts characters, not bytes, so text in multi-byte scripts is not cut off sooner.
    for (size_t i = 0, n = 0; i < w.size(); i += n, ++chars) next_char(w, i, n);
    // Collected apart from out, because a failure late in the word must discard the pieces already
    // found.
    std::vector<Token> chunks;
    bool bad = chars > max_chars_;
    for (size_t start = 0; !bad && start < w.size();) {
      size_t end = w.size();
      bool found = false;
      while (start < end) {
        // Pieces after the first are looked up with the prefix, and the prefix stays in the
        // token's text.
        std::string sub = start > 0 ? prefix_ : std::string();
        sub.append(w.substr(start, end - start));
        if (auto id = find(vocab_, sub)) {
          chunks.push_back({*id, std::move(sub)});
          found = true;
          break;
        }
        // Steps back one whole character: while the byte at the cut is a UTF-8 continuation byte
        // (10xxxxxx), the cut lies inside a character and moves on.
        do --end;
        while (end > start && (static_cast<unsigned char>(w[end]) & 0xC0) == 0x80);
      }
      if (!found) bad = true;
      // After a match this moves past the piece; without one, bad ends the loop.
      start = end;
    }
    if (bad) {
      auto id = find(vocab_, unk_);
      if (!id) throw TokenizerError("the WordPiece model's unknown token \"" + unk_ + "\" is missing from its vocab");
      out.push_back({*id, unk_});
      return;
    }
    out.insert(out.end(), chunks.begin(), chunks.end());
  }

  std::optional<uint32_t> token_to_id(std::string_view token) const override { return find(vocab_, token); }
  std::optional<std::string> id_to_token(uint32_t id) const override { return reverse_.get(id); }
  size_t vocab_size() const override { return vocab_.size(); }
  uint64_t id_end() const override { return reverse_.end; }

 private:
  Vocab vocab_;
  ReverseVocab reverse_;
  std::string unk_, prefix_;
  size_t max_chars_ = 100;
};

}  // namespace

// Takes the tables by value because the constructors empty them by moving tokens out. Each
// constructor checks that the vocabulary has the form its model needs, an object for BPE and
// WordPiece and a list for Unigram.
std::unique_ptr<Model> make_model(const json& j, ModelTables tables) {
  std::string type = type_of(j, "model");
  if (type == "BPE") return std::make_unique<Bpe>(j, tables);
  if (type == "Unigram") return std::make_unique<Unigram>(j, tables);
  if (type == "WordPiece") return std::make_unique<WordPiece>(j, tables);
  unsupported("model", type);
}

}  // namespace reelkit::tokenizer::detail
