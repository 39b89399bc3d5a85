// Model inventory and unused model files on a seeded models folder in the hub cache layout:
// what is needed under which switches, what is listed as removable, and what removal touches.
#include "reelkit/models/models_cleanup.h"

#include <gtest/gtest.h>

#include <map>

#include "reelkit/models/hub_cache.h"
#include "tests/models/support.h"
#include "tests/support/support.h"

namespace reelkit::models {
namespace {

namespace fs = std::filesystem;
using reelkit::testing::Scratch;
using reelkit::testing::write_text;

// Forty characters is the length of a full git commit hash, which is how a snapshot folder is
// named here. Each letter or digit gives a distinct revision. The tests use '0' for a revision the
// catalogue doesn't pin, and 'e' and 'f' for repositories the catalogue doesn't list.
std::string rev(char c) { return std::string(40, c); }

ModelCatalogue catalogue() {
  ModelCatalogue c;
  c.siglip = {"onnx-community/siglip2", rev('1'), {"onnx/vision_model_fp16.onnx", "onnx/text_model_fp16.onnx", "tokenizer.json"}};
  // The revision starts with a recognisable prefix because converted tagger files carry its first
  // eight characters in their names: "abcd1234" plus 32 twos gives model-embedding-abcd1234.onnx
  // in the provider folder tests.
  c.tagger = {"SmilingWolf/wd-vit-tagger-v3", "abcd1234" + std::string(32, '2'), {"model.onnx", "selected_tags.csv"}};
  c.text_embed = {"Xenova/multilingual-e5-small", rev('3'), {"onnx/model_quantized.onnx", "tokenizer.json"}};
  c.florence = {"onnx-community/Florence-2-base-ft", rev('4'), {"onnx/vision_encoder_quantized.onnx", "tokenizer.json"}};
  c.pe_core = {"org/pe-core", rev('5'), {"image.onnx", "image.onnx_data", "text.onnx", "text.onnx_data", "tokenizer.json"}};
  // The names of converted files derive from these two graph names: image.onnx leads to
  // image-fp16.onnx and text.onnx to text-int8.onnx. Renaming a graph here changes the set
  // expected in GgufAndPeCoreFileSets.
  c.pe_core_vision_graph = "image.onnx";
  c.pe_core_text_graph = "text.onnx";
  c.video_embed = {"org/video-embed", rev('6'), "Qwen3-VL-Embedding-2B.Q8_0.gguf", "", "Qwen3-VL-Embedding-2B.mmproj-f16.gguf", "", 1750, 780};
  c.vlm = {"org/vlm", rev('7'), "Qwen3VL-2B-Instruct-Q8_0.gguf", "", "mmproj-Qwen3VL-2B-Instruct-F16.gguf", "", 1835, 820};
  c.moments = {"org/moments", rev('8'), "Qwen3VL-4B-Instruct-Q8_0.gguf", "", "mmproj-Qwen3VL-4B-Instruct-F16.gguf", "", 4085, 800};
  // No projector file goes with this model or the reranker, so their entries hold a single file
  // name, where the vision models above list two.
  c.enhanced_text = {"org/qwen-embed", rev('9'), "Qwen3-Embedding-0.6B-Q8_0.gguf", "", std::nullopt, std::nullopt, 640, 0};
  c.reranker = {"org/reranker", rev('a'), "bge-reranker-v2-m3-Q8_0.gguf", "", std::nullopt, std::nullopt, 640, 0};
  c.whisper_cpp_repo = "org/whisper.cpp";
  c.whisper_cpp_revision = rev('b');
  // The key is the size name a speech plan gives, the value the file to keep: the plan
  // {"whisper.cpp", "small"} keeps ggml-small-q8_0.bin and no other size.
  c.whisper_cpp_files = {{"tiny", "ggml-tiny-q8_0.bin"}, {"small", "ggml-small-q8_0.bin"},
                         {"large-v3-turbo", "ggml-large-v3-turbo-q8_0.bin"}};
  c.vad = {"org/whisper-vad", rev('c'), {"ggml-silero-v6.2.0.bin"}};
  c.voices = {"org/speaker-embedding-models", rev('d'), {"3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx"}};
  return c;
}

// Stands in for the live settings. Every answer is read from a public field at the time of the
// call, so a test can flip a switch between two calls and the next inventory sees it;
// RemovesOnlyWhatIsListedNow depends on that.
class FakeUse : public ModelUse {
 public:
  explicit FakeUse(fs::path dir) : dir_(std::move(dir)) {}
  fs::path models_dir() override { return dir_; }
  bool llama_enabled() override { return llama; }
  bool enhanced_search_active() override { return enhanced; }
  bool looks_enabled() override { return looks; }
  bool records_enabled() override { return records; }
  bool moments_enabled() override { return moments; }
  bool captions_enabled() override { return captions; }
  bool characters_enabled() override { return characters; }
  // Engine first, then model. The model may be a size name such as "small" or a whole repository
  // id.
  std::pair<std::string, std::string> speech_plan() override { return {engine, model}; }
  std::optional<fs::path> whisper_cpp_exe() override { return exe; }

  // Tests change only what they are about, so these defaults matter to the rest: with enhanced off
  // the standard text model is in use, and with captions off Florence counts as switched off.
  bool llama = true, enhanced = false, looks = false, records = false, moments = false, captions = false,
       characters = true;
  std::string engine = "faster-whisper", model = "large-v3-turbo";
  // Empty means no whisper.cpp program was found, which makes its whole provider folder removable.
  std::optional<fs::path> exe;

 private:
  fs::path dir_;
};

// Returns a reference into the vector it is given, so that vector must outlive the result; callers
// passing a temporary copy the entry or read a field in the same expression. A label that isn't
// there throws, which fails a test with the name in the message and also lets a test prove that an
// entry is absent.
const Need& by_label(const std::vector<Need>& needs, const std::string& label) {
  for (const auto& n : needs)
    if (n.label == label) return n;
  throw std::runtime_error("no entry " + label);
}

// ---- the inventory ----

TEST(ModelInventory, SwitchesDecideWhatIsInUse) {
  Scratch s("rk-inventory");
  auto c = catalogue();
  FakeUse use(s.root());
  struct Case {
    // The first three fields are the switches to set, the next four the in_use values expected
    // from them.
    bool enhanced, captions, records;
    bool standard, enhanced_text, reranker, florence;
  };
  // Enhanced search swaps the standard text model for the enhanced one plus the reranker. Florence
  // needs captions on and records off: the third row has it in use, and the fourth, which only
  // adds records, does not.
  for (const auto& k : std::vector<Case>{{true, false, false, false, true, true, false},
                                         {false, false, false, true, false, false, false},
                                         {false, true, false, true, false, false, true},
                                         {false, true, true, true, false, false, false}}) {
    use.enhanced = k.enhanced;
    use.captions = k.captions;
    use.records = k.records;
    auto needs = needed(c, use);
    EXPECT_EQ(by_label(needs, "Standard text search model").in_use, k.standard);
    EXPECT_EQ(by_label(needs, "Enhanced text search model").in_use, k.enhanced_text);
    EXPECT_EQ(by_label(needs, "Reranker").in_use, k.reranker);
    EXPECT_EQ(by_label(needs, "Shot descriptions without a GPU").in_use, k.florence);
    // These three stay in use in all four rows, so none of the switches varied here may turn them
    // off.
    EXPECT_TRUE(by_label(needs, "Picture search (SigLIP 2)").in_use);
    EXPECT_TRUE(by_label(needs, "Telling voices apart").in_use);
    EXPECT_TRUE(by_label(needs, "Vocals isolation").in_use);
    EXPECT_EQ(by_label(needs, "Vocals isolation").repo, "audiojs/mel-roformer");
  }
}

TEST(ModelInventory, GgufAndPeCoreFileSets) {
  EXPECT_EQ(gguf_need(catalogue().reranker, true, "R").files, (std::set<std::string>{"bge-reranker-v2-m3-Q8_0.gguf"}));
  auto vlm = gguf_need(catalogue().vlm, false, "V");
  EXPECT_EQ(vlm.files, (std::set<std::string>{"Qwen3VL-2B-Instruct-Q8_0.gguf", "mmproj-Qwen3VL-2B-Instruct-F16.gguf"}));
  EXPECT_EQ(vlm.revision, rev('7'));
  // An empty projector name must count like an absent one. If it were added as a name, the set
  // would hold "" as well and its size would be 2.
  GgufModel empty_proj = catalogue().reranker;
  empty_proj.mmproj = "";
  EXPECT_EQ(gguf_need(empty_proj, true, "R").files->size(), 1u);

  Scratch s("rk-inventory");
  FakeUse use(s.root());
  // The entry is copied here, since the vector it comes from is a temporary that ends with this
  // statement.
  auto pe = by_label(needed(catalogue(), use), "Picture re-rank (PE-Core)");
  // Five names come from the catalogue and four belong to converted copies. The converted names
  // have to be in the set, because a file in a pinned snapshot that the set doesn't name is
  // offered for removal.
  EXPECT_EQ(pe.files, (std::set<std::string>{"image.onnx", "image.onnx_data", "text.onnx", "text.onnx_data",
                                             "tokenizer.json", "image-fp16.onnx", "image-fp16.tmp.onnx.data",
                                             "text-int8.onnx", "text-int8.onnx.data"}));
}

TEST(ModelInventory, SpeechEntriesFollowThePlan) {
  Scratch s("rk-inventory");
  auto c = catalogue();
  FakeUse use(s.root());

  use.engine = "whisper.cpp";
  use.model = "small";
  auto needs = needed(c, use);
  // Refers into needs, so it is valid only until needs is assigned again further down.
  const auto& cpp = by_label(needs, "Speech to text on the graphics card (small)");
  EXPECT_TRUE(cpp.in_use);
  EXPECT_EQ(cpp.files, (std::set<std::string>{"ggml-small-q8_0.bin"}));
  EXPECT_TRUE(by_label(needs, "Voice detection for speech to text").in_use);
  // The entries from index 14 on are the repositories of the other speech engine, one for each
  // size. With whisper.cpp planned, none of them may be in use.
  for (size_t i = 14; i < needs.size(); ++i) EXPECT_FALSE(needs[i].in_use) << needs[i].label;

  use.engine = "faster-whisper";
  use.model = "large-v3-turbo";
  needs = needed(c, use);
  // Fourteen fixed entries followed by seventeen speech repositories. Adding a fixed entry moves
  // the start of the second group, so the 14 in both loops has to change with it.
  ASSERT_EQ(needs.size(), 14u + 17u);
  const auto& off = by_label(needs, "Speech to text on the graphics card (large-v3-turbo)");
  EXPECT_FALSE(off.in_use);
  // An empty set differs from no set at all: here no file of the repository is wanted, while the
  // nullopt checked below sets no limit on the files.
  EXPECT_EQ(off.files, std::set<std::string>{});
  EXPECT_FALSE(by_label(needs, "Voice detection for speech to text").in_use);
  EXPECT_TRUE(by_label(needs, "Speech to text (large-v3-turbo)").in_use);
  // "turbo" and "large" get no entries of their own. by_label throwing is the proof.
  EXPECT_THROW(by_label(needs, "Speech to text (turbo)"), std::runtime_error);
  EXPECT_THROW(by_label(needs, "Speech to text (large)"), std::runtime_error);
  // Speech repositories are not pinned: without a revision and a file list, the one in use is kept
  // whole at whatever revision is on disk. Exactly the planned size may be marked in use.
  for (size_t i = 14; i < needs.size(); ++i) {
    EXPECT_EQ(needs[i].revision, std::nullopt);
    EXPECT_EQ(needs[i].files, std::nullopt);
    EXPECT_EQ(needs[i].in_use, needs[i].label == "Speech to text (large-v3-turbo)") << needs[i].label;
  }

  use.model = "Systran/faster-whisper-small";  // a repository id instead of a size name
  EXPECT_TRUE(by_label(needed(c, use), "Speech to text (small)").in_use);
}

TEST(ModelInventory, ProviderFolders) {
  Scratch s("rk-inventory");
  auto c = catalogue();
  FakeUse use(s.root());
  // Both switches go off to show which folders follow them: the face finder and llama.cpp are off
  // below, while the tagger folder stays in use.
  use.characters = false;
  use.llama = false;
  auto dirs = local_dirs(c, use);
  ASSERT_EQ(dirs.size(), 4u);
  // The last field holds the names to keep inside the folder. Without a whisper.cpp program there
  // is no version to keep, so it is nullopt, and the folder is off as a whole.
  EXPECT_EQ(dirs[0], (ProviderDir{"whisper.cpp", false, "whisper.cpp", std::nullopt}));
  EXPECT_EQ(dirs[1], (ProviderDir{"anime-face-yolov3", false, "Face finder", std::set<std::string>{"anime-face-yolov3.onnx"}}));
  // Both conversions are named after the first eight characters of the tagger's revision, so
  // conversions made from another revision fall outside the kept set.
  EXPECT_EQ(dirs[2], (ProviderDir{"wd-vit-tagger-v3", true, "Anime tags (with embeddings)",
                                  std::set<std::string>{"model-embedding-abcd1234.onnx", "model-embedding-abcd1234-fp16.onnx"}}));
  EXPECT_EQ(dirs[3], (ProviderDir{"llama.cpp", false, "llama.cpp", std::set<std::string>{"b11445"}}));

  // The path is never created on disk. The name to keep is taken from the path alone: the folder
  // right below whisper.cpp, here v1.9.1.
  use.exe = s.root() / "whisper.cpp" / "v1.9.1" / "whisper-cli";
  use.llama = true;
  dirs = local_dirs(c, use);
  EXPECT_EQ(dirs[0], (ProviderDir{"whisper.cpp", true, "whisper.cpp", std::set<std::string>{"v1.9.1"}}));
  EXPECT_TRUE(dirs[3].in_use);
}

// ---- the seeded models folder ----

class CleanupTest : public ::testing::Test {
 protected:
  // models() reads scratch_, so scratch_ has to be declared before use_: members are initialised
  // in the order of their declaration, not of this list. The folder is created here because
  // without it find_unused reports nothing.
  CleanupTest() : use_(models()) {
    fs::create_directories(models());
  }

  fs::path models() const { return scratch_.root() / "models"; }
  // Turns "onnx-community/siglip2" into models--onnx-community--siglip2, the folder name the hub
  // cache uses. The id must contain a slash; without one, both halves would be the whole string.
  fs::path repo_dir(const std::string& repo) const {
    auto slash = repo.find('/');
    return models() / ("models--" + repo.substr(0, slash) + "--" + repo.substr(slash + 1));
  }
  // A file written straight into a snapshot (the layout our hub client writes).
  fs::path put(const std::string& repo, const std::string& commit, const std::string& rel, size_t bytes) {
    // The file gets exactly the given number of bytes, so sizes in the listing and totals from
    // removal can be checked by hand. Choosing a different size for each file shows in a wrong
    // total which file was missed.
    fs::path p = repo_dir(repo) / "snapshots" / commit / rel;
    fs::create_directories(p.parent_path());
    write_text(p, std::string(bytes, 'x'));
    return p;
  }
  // A snapshot entry linked to a blob (the layout other hub clients write).
  fs::path put_linked(const std::string& repo, const std::string& commit, const std::string& rel,
                      const std::string& blob, size_t bytes) {
    fs::path b = repo_dir(repo) / "blobs" / blob;
    fs::create_directories(b.parent_path());
    // A second link to the same blob name shares the file the first call wrote, so the size given
    // first is the one that counts.
    if (!fs::exists(b)) write_text(b, std::string(bytes, 'y'));
    fs::path p = repo_dir(repo) / "snapshots" / commit / rel;
    fs::create_directories(p.parent_path());
    // The target is relative to the folder of the link, because that is where a relative link is
    // resolved from: for onnx/extra.onnx it is ../../../blobs/shared.
    fs::create_symlink(fs::relative(b, p.parent_path()), p);
    return p;
  }
  // Scans the folder afresh at each call, with the switches as they are then. Keying by id lets
  // tests compare without depending on the order of the listing.
  std::map<std::string, Unused> listed() {
    std::map<std::string, Unused> out;
    for (auto& u : find_unused(catalogue_, use_)) out[u.id] = u;
    return out;
  }

  // Keep this first: the constructor builds use_ from a path inside it.
  Scratch scratch_{"rk-cleanup"};
  ModelCatalogue catalogue_ = catalogue();
  FakeUse use_;
};

TEST_F(CleanupTest, ListsWhatTheInventoryDoesNotKeep) {
  auto c = catalogue_;
  // SigLIP at its pinned revision: the listed files stay (also by base name in a subfolder);
  // one extra file goes.
  put(c.siglip.repo, rev('1'), "onnx/vision_model_fp16.onnx", 10);
  // A second file from the pinned list. It must not show up in the listing, and neither must its
  // namesake in the subfolder.
  put(c.siglip.repo, rev('1'), "tokenizer.json", 3);
  put(c.siglip.repo, rev('1'), "nested/tokenizer.json", 3);
  // Being called model.onnx doesn't protect it: the tagger lists that name, but file lists count
  // only for their own repository.
  put(c.siglip.repo, rev('1'), "onnx/model.onnx", 40);
  // SigLIP at an older revision, and the standard text model while enhanced search is on.
  put(c.siglip.repo, rev('0'), "tokenizer.json", 7);
  // Two revisions of one switched-off model, to tell the reasons apart: the pinned one is reported
  // as "off", the other one as "old".
  put(c.text_embed.repo, rev('3'), "tokenizer.json", 11);
  put(c.text_embed.repo, rev('0'), "tokenizer.json", 13);
  // A repository nothing names, and a speech repository kept whole while in use.
  put("someone/else", rev('e'), "weights.bin", 17);
  // The default plan of FakeUse, faster-whisper with large-v3-turbo, is what keeps this
  // repository. Its entry names no revision, so rev('f') is as good as any other.
  put("mobiuslabsgmbh/faster-whisper-large-v3-turbo", rev('f'), "model.bin", 19);
  // Provider folders.
  write_text(models() / "llama.cpp" / "b11445" / "llama-server", "new");
  // The text lengths are the sizes expected below: "older!" is 6 bytes, "12345" is 5 and "cc" is
  // 2.
  write_text(models() / "llama.cpp" / "b10000" / "llama-server", "older!");
  write_text(models() / "whisper.cpp" / "v1" / "whisper-cli", "12345");
  write_text(models() / "wd-vit-tagger-v3" / "model-embedding-abcd1234.onnx", "a");
  write_text(models() / "wd-vit-tagger-v3" / "model-embedding-abcd1234-fp16.onnx", "b");
  write_text(models() / "wd-vit-tagger-v3" / "model-embedding-00000000.onnx", "cc");
  use_.enhanced = true;

  std::map<std::string, Unused> expected;
  auto add = [&](Unused u) { expected[u.id] = u; };
  // At the pinned revision single files are listed, with the path inside the snapshot at the end
  // of the id. Other revisions are listed whole, under a "rev:" id.
  add({"file:onnx-community/siglip2@" + rev('1') + "/onnx/model.onnx", "Picture search (SigLIP 2): onnx/model.onnx",
       "A file this version doesn't load", "old", 40});
  add({"rev:onnx-community/siglip2@" + rev('0'), "Picture search (SigLIP 2)", "An older version of this model", "old", 7});
  add({"rev:Xenova/multilingual-e5-small@" + rev('3'), "Standard text search model", OFF_REASON, "off", 11});
  add({"rev:Xenova/multilingual-e5-small@" + rev('0'), "Standard text search model", "An older version of this model",
       "old", 13});
  // With no entry to take a label from, the repository id serves as the label.
  add({"rev:someone/else@" + rev('e'), "someone/else", "Not used by this version", "old", 17});
  add({"dir:llama.cpp/b10000", "llama.cpp: b10000", "Not used by this version", "old", 6});
  // A folder that is off is one item with no name after it, so v1 is not listed separately. In a
  // folder that is in use, each name outside the kept set is an item of its own, as with b10000.
  add({"dir:whisper.cpp", "whisper.cpp", OFF_REASON, "off", 5});
  add({"dir:wd-vit-tagger-v3/model-embedding-00000000.onnx", "Anime tags (with embeddings): model-embedding-00000000.onnx",
       "Not used by this version", "old", 2});
  // Comparing the whole map also proves what is absent: the listed SigLIP files, the speech
  // repository, b11445 and both abcd1234 conversions.
  EXPECT_EQ(listed(), expected);

  auto dicts = as_dicts(find_unused(catalogue_, use_));
  ASSERT_FALSE(dicts.empty());
  std::vector<std::string> keys;
  for (auto it = dicts[0].begin(); it != dicts[0].end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the check. A JSON type that sorts its keys would put "bytes"
  // first and fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "reason", "kind", "bytes"}));
}

TEST_F(CleanupTest, NoModelsFolderNoItems) {
  FakeUse missing(scratch_.root() / "nowhere");
  EXPECT_TRUE(find_unused(catalogue_, missing).empty());
  // Removal from a missing folder frees nothing and doesn't throw, even though scan_cache does
  // throw for such a path.
  EXPECT_EQ(remove(catalogue_, missing, {"dir:llama.cpp"}), 0u);
  write_text(scratch_.root() / "a-file", "x");
  // A plain file in place of the models folder must be handled like a missing one.
  FakeUse file(scratch_.root() / "a-file");
  EXPECT_TRUE(find_unused(catalogue_, file).empty());
}

TEST_F(CleanupTest, RemovesOnlyWhatIsListedNow) {
  auto c = catalogue_;
  fs::path kept = put(c.siglip.repo, rev('1'), "tokenizer.json", 3);
  fs::path extra = put(c.siglip.repo, rev('1'), "onnx/model.onnx", 40);
  put(c.siglip.repo, rev('0'), "tokenizer.json", 7);
  put("someone/else", rev('e'), "weights.bin", 17);
  fs::path florence = put(c.florence.repo, rev('4'), "tokenizer.json", 5);
  write_text(models() / "llama.cpp" / "b10000" / "llama-server", "older!");
  write_text(models() / "llama.cpp" / "b11445" / "llama-server", "new");
  // A link in a provider folder that points outside the models folder.
  write_text(scratch_.root() / "outside" / "precious", "keep me");
  // Removing this item must delete the link itself. Following it would empty a folder that isn't
  // part of the cache.
  fs::create_symlink(scratch_.root() / "outside", models() / "llama.cpp" / "link-out");
  // A listed folder entry that has become a plain file.
  write_text(models() / "wd-vit-tagger-v3" / "old-conversion", "zz");

  auto before = listed();
  ASSERT_TRUE(before.count("rev:onnx-community/Florence-2-base-ft@" + rev('4')));  // off now
  use_.captions = true;  // turned on after the listing: no longer removable

  // Ids are matched against a fresh listing, so those not in it are passed over: Florence is in
  // use by now, "dir:../outside" and "never-an-id" were never listed, and the repeated file id
  // counts once.
  std::uintmax_t freed = remove(catalogue_, use_,
                                {"rev:onnx-community/siglip2@" + rev('0'), "rev:someone/else@" + rev('e'),
                                 "file:onnx-community/siglip2@" + rev('1') + "/onnx/model.onnx",
                                 "rev:onnx-community/Florence-2-base-ft@" + rev('4'), "dir:llama.cpp/b10000",
                                 "dir:llama.cpp/link-out", "dir:wd-vit-tagger-v3/old-conversion",
                                 "dir:../outside", "never-an-id", "file:onnx-community/siglip2@" + rev('1') + "/onnx/model.onnx"});
  // In order: the old SigLIP revision, the unknown repository, the extra file, b10000, the link
  // (counted as 0) and old-conversion. Florence's 5 bytes are not in the sum.
  EXPECT_EQ(freed, 7u + 17u + 40u + 6u + 0u + 2u);
  EXPECT_FALSE(fs::exists(repo_dir(c.siglip.repo) / "snapshots" / rev('0')));
  // Its only revision is gone, so the repository folder goes too, not just the snapshot.
  EXPECT_FALSE(fs::exists(repo_dir("someone/else")));
  EXPECT_FALSE(fs::exists(extra));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(florence));
  EXPECT_FALSE(fs::exists(models() / "llama.cpp" / "b10000"));
  EXPECT_TRUE(fs::exists(models() / "llama.cpp" / "b11445" / "llama-server"));
  // symlink_status looks at the link itself, where a plain exists() would answer for its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(models() / "llama.cpp" / "link-out")));
  EXPECT_EQ(reelkit::testing::read_text(scratch_.root() / "outside" / "precious"), "keep me");
  EXPECT_FALSE(fs::exists(models() / "wd-vit-tagger-v3" / "old-conversion"));
  // Nothing is left to list, since Florence, switched off in the first listing, is now in use.
  EXPECT_TRUE(listed().empty());
}

TEST_F(CleanupTest, LinkedCachesKeepSharedBlobs) {
  auto c = catalogue_;
  // Two revisions of SigLIP share a blob; the pinned one has an extra file pointing at it.
  put_linked(c.siglip.repo, rev('1'), "tokenizer.json", "tok", 5);
  fs::path extra = put_linked(c.siglip.repo, rev('1'), "onnx/extra.onnx", "shared", 30);
  put_linked(c.siglip.repo, rev('0'), "onnx/extra.onnx", "shared", 30);
  // A file whose blob is its own, and one whose blob is already gone.
  fs::path own = put_linked(c.siglip.repo, rev('1'), "onnx/own.onnx", "own", 9);
  fs::path dangling = put_linked(c.siglip.repo, rev('1'), "onnx/dangling.onnx", "gone", 4);
  // The snapshot entry stays behind as a link to nothing. It must still be listed, with 0 bytes,
  // and be removable.
  fs::remove(repo_dir(c.siglip.repo) / "blobs" / "gone");
  write_text(repo_dir(c.siglip.repo) / "refs" / "main", rev('0'));
  // An entry linking out of the models folder: only the link is the cache's.
  write_text(scratch_.root() / "elsewhere.bin", "abc");
  fs::path out = repo_dir(c.siglip.repo) / "snapshots" / rev('1') / "onnx" / "out.onnx";
  fs::create_symlink(scratch_.root() / "elsewhere.bin", out);

  auto items = listed();
  // The blob's full size is shown for both entries that link to it, so the sizes in a listing can
  // add up to more than the disk space they take.
  EXPECT_EQ(items.at("file:onnx-community/siglip2@" + rev('1') + "/onnx/extra.onnx").bytes, 30u);
  EXPECT_EQ(items.at("file:onnx-community/siglip2@" + rev('1') + "/onnx/dangling.onnx").bytes, 0u);
  EXPECT_EQ(items.at("rev:onnx-community/siglip2@" + rev('0')).bytes, 30u);

  // The total asserted below is the sum of the listed sizes: 30 + 9 + 0 + 3 = 42. The 30 counts
  // although the shared blob stays, and the 3 is the size of the file that out.onnx links to.
  std::string base = "file:onnx-community/siglip2@" + rev('1') + "/onnx/";
  EXPECT_EQ(remove(catalogue_, use_, {base + "extra.onnx", base + "own.onnx", base + "dangling.onnx", base + "out.onnx"}),
            42u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
  EXPECT_EQ(reelkit::testing::read_text(scratch_.root() / "elsewhere.bin"), "abc");
  EXPECT_FALSE(fs::exists(fs::symlink_status(extra)));
  EXPECT_TRUE(fs::exists(repo_dir(c.siglip.repo) / "blobs" / "shared"));  // the old revision still uses it
  EXPECT_FALSE(fs::exists(fs::symlink_status(own)));
  // No other snapshot entry links to this blob, so it goes along with its entry.
  EXPECT_FALSE(fs::exists(repo_dir(c.siglip.repo) / "blobs" / "own"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dangling)));

  // The old revision goes with its now unused blob and the ref naming it; the kept one stays.
  EXPECT_EQ(remove(catalogue_, use_, {"rev:onnx-community/siglip2@" + rev('0')}), 30u);
  EXPECT_FALSE(fs::exists(repo_dir(c.siglip.repo) / "blobs" / "shared"));
  EXPECT_FALSE(fs::exists(repo_dir(c.siglip.repo) / "refs" / "main"));
  // The pinned revision still links to this blob, so clearing out unused blobs must leave it.
  EXPECT_TRUE(fs::exists(repo_dir(c.siglip.repo) / "blobs" / "tok"));
  EXPECT_TRUE(fs::exists(repo_dir(c.siglip.repo) / "snapshots" / rev('1') / "tokenizer.json"));
}

TEST_F(CleanupTest, CacheListingShapes) {
  put("a/b", rev('1'), "x/y.bin", 4);
  // Two folders that must be skipped without an error: this one lacks the "models--" prefix, the
  // next has the prefix but no second "--" to split owner from name.
  fs::create_directories(models() / "not-a-repo" / "snapshots");
  fs::create_directories(models() / "models--broken");
  auto listing = scan_cache(models());
  ASSERT_EQ(listing.repos.size(), 1u);
  EXPECT_EQ(listing.repos[0].id, "a/b");
  ASSERT_EQ(listing.repos[0].revisions.size(), 1u);
  // rel is the path inside the snapshot, name only its last part. Matching on name is what lets a
  // listed file be recognised in a subfolder.
  const auto& f = listing.repos[0].revisions[0].files.at(0);
  EXPECT_EQ(f.rel, "x/y.bin");
  EXPECT_EQ(f.name, "y.bin");
  // For a file written straight into the snapshot there is no separate blob, so both paths are the
  // same.
  EXPECT_EQ(f.blob, f.entry);
  EXPECT_EQ(f.size, 4u);
  // Unlike find_unused, the scan throws when the folder is missing, so a caller has to check for
  // that first.
  EXPECT_THROW(scan_cache(models() / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace reelkit::models
