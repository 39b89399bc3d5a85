/*
 * Hand-built adapter descriptions go into gpus_from_adapters and the resulting Gpu lists are
 * compared whole, so selection, numbering, memory and name rules run with no graphics card
 * present. The remaining tests ask list_gpus for this computer's answer and give
 * providers_usable_here a fixed provider list with two yes/no facts about the machine.
 */
#include "reelkit/models/gpus.h"

#include <gtest/gtest.h>

namespace reelkit::models {
namespace {

AdapterDesc adapter(std::u16string name, uint32_t vendor, uint64_t memory, uint32_t flags = 0) {
  return AdapterDesc{std::move(name), vendor, memory, flags};
}

constexpr uint32_t AMD = 0x1002;
constexpr uint32_t NVIDIA = 0x10DE;
constexpr uint32_t INTEL = 0x8086;
// The 64-bit type matters: 16 * 1024 * MiB is 2^34, which would not fit in 32 bits.
constexpr uint64_t MiB = 1 << 20;

// The first number of an expected Gpu is its place in the full adapter list, skipped entries
// included: a software adapter at 0 leaves the Radeon at 1.
TEST(GpusTest, AdapterSelection) {
  struct Case {
    std::string label;
    std::vector<AdapterDesc> adapters;
    std::vector<Gpu> expected;
  };
  std::vector<AdapterDesc> many;
  for (int i = 0; i < 17; ++i) many.push_back(adapter(u"Card", NVIDIA, 4096 * MiB));
  std::vector<Gpu> first16;
  for (int i = 0; i < 16; ++i) first16.push_back({i, "Card", 4096});
  // Flags of 3 still contain the software bit, so the flag has to be tested as a bit, not by
  // equality. 1048575 bytes is one short of a MiB and gives 0, yet the card stays listed.
  std::vector<Case> cases = {
      {"basic render driver only",
       {adapter(u"Microsoft Basic Render Driver", MICROSOFT_VENDOR, 0, DXGI_ADAPTER_FLAG_SOFTWARE)}, {}},
      {"software first, card second",
       {adapter(u"Soft", AMD, 0, DXGI_ADAPTER_FLAG_SOFTWARE), adapter(u"Radeon RX 7600", AMD, 8192 * MiB)},
       {{1, "Radeon RX 7600", 8192}}},
      {"integrated then discrete, in enumeration order",
       {adapter(u"Intel UHD 770", INTEL, 128 * MiB), adapter(u"RTX 4070", NVIDIA, 12282 * MiB)},
       {{0, "Intel UHD 770", 128}, {1, "RTX 4070", 12282}}},
      {"Microsoft adapter without the software flag",
       {adapter(u"Remote Display Adapter", MICROSOFT_VENDOR, 0), adapter(u"Arc A770", INTEL, 16 * 1024 * MiB)},
       {{1, "Arc A770", 16384}}},
      {"software flag among other flags", {adapter(u"Soft", AMD, 0, 3)}, {}},
      {"only the first 16 adapters", many, first16},
      {"memory in whole MiB, rounded down",
       {adapter(u"A", AMD, 536870912), adapter(u"B", AMD, 1048575)}, {{0, "A", 512}, {1, "B", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(gpus_from_adapters(c.adapters), c.expected);
  }
}

TEST(GpusTest, DescriptionText) {
  std::u16string full(128, u'x');
  // The NUL is appended on its own because building the string from a literal would stop there and
  // lose the text behind it.
  std::u16string nul_inside = u"  GeForce";
  nul_inside += u'\0';
  nul_inside += u"garbage";
  std::vector<std::pair<std::u16string, std::string>> cases = {
      {u"  NVIDIA GeForce RTX 3060 \t", "NVIDIA GeForce RTX 3060"},
      {full, std::string(128, 'x')},
      {full + u"tail", std::string(128, 'x')},
      {nul_inside, "GeForce"},
      {u"Radeon\u2122 Graphics", "Radeon\xE2\x84\xA2 Graphics"},
      {u"\u3000wide blank\u00A0", "wide blank"},
      {u"", ""},
  };
  for (const auto& [units, text] : cases) {
    SCOPED_TRACE(text);
    auto gpus = gpus_from_adapters({adapter(units, AMD, 0)});
    // An unusable name does not drop the card: the empty description also has to give one entry.
    ASSERT_EQ(gpus.size(), 1u);
    EXPECT_EQ(gpus[0].name, text);
  }
}

TEST(GpusTest, NoCardsOnThisPlatform) {
  EXPECT_EQ(list_gpus(), std::vector<Gpu>{});
  EXPECT_EQ(list_gpus(), list_gpus());
}

// ONNX Runtime's list names what it was built with; only what can run on this PC is reported.
TEST(GpusTest, ProvidersUsableHere) {
  const std::vector<std::string> built = {"TensorrtExecutionProvider", "CUDAExecutionProvider", "WebGpuExecutionProvider",
                                          "DmlExecutionProvider", "CPUExecutionProvider"};
  struct Case {
    std::string label;
    bool cuda, card;
    std::vector<std::string> expected;
  };
  // Without CUDA the first two providers go, without a card the next two go as well, and the CPU
  // stays. What remains keeps the order of the built list.
  std::vector<Case> cases = {
      {"no card at all", false, false, {"CPUExecutionProvider"}},
      {"a card without CUDA", false, true, {"WebGpuExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"}},
      {"CUDA", true, true, built},
  };
  for (const Case& c : cases) EXPECT_EQ(providers_usable_here(built, c.cuda, c.card), c.expected) << c.label;
}

}  // namespace
}  // namespace reelkit::models
