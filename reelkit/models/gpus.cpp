/*
 * Holds two independent rules about graphics hardware. gpus_from_adapters turns raw adapter
 * records into Gpu entries, using description_text to clean up the names. providers_usable_here
 * filters execution provider names by what the caller says the PC has. The results depend on the
 * arguments alone, and list_gpus always answers an empty list.
 */
#include "reelkit/models/gpus.h"

#include "reelkit/util/text.h"

#include <algorithm>
#include <set>

namespace reelkit::models {

namespace {

constexpr size_t DESCRIPTION_UNITS = 128;


// Covers Unicode blanks and the separators 0x1C to 0x1F as well as ASCII white space. All of them
// fit in one UTF-16 unit, so surrogate pairs need no handling here.
bool is_blank(char16_t c) {
  return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || (c >= 0x1C && c <= 0x1F);
}

// The description field up to its first NUL (or all 128 units), blanks trimmed, as UTF-8.
// Unpaired surrogates become U+FFFD.
std::string description_text(const std::u16string& units) {
  size_t end = std::min(units.size(), DESCRIPTION_UNITS);
  for (size_t i = 0; i < end; ++i) {
    if (units[i] == u'\0') {
      end = i;
      break;
    }
  }
  size_t begin = 0;
  while (begin < end && is_blank(units[begin])) ++begin;
  while (end > begin && is_blank(units[end - 1])) --end;
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    char16_t c = units[i];
    // The test against `end` keeps a pair cut in two by the 128-unit limit from being read beyond
    // it; the half that is left becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < end && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low half is then
      // skipped, as it is already used.
      util::append_utf8(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      util::append_utf8(out, 0xFFFD);
    } else {
      util::append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace

std::vector<Gpu> gpus_from_adapters(const std::vector<AdapterDesc>& adapters) {
  std::vector<Gpu> gpus;
  // Skipped adapters count towards ADAPTER_LIMIT too, since the limit applies to the index and not
  // to the cards found.
  for (size_t i = 0; i < adapters.size() && i < ADAPTER_LIMIT; ++i) {
    const AdapterDesc& a = adapters[i];
    if ((a.flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0 || a.vendor_id == MICROSOFT_VENDOR) continue;
    // The shift rounds down to whole MiB: 1,572,864 bytes (1.5 MiB) are listed as 1.
    gpus.push_back(Gpu{static_cast<int>(i), description_text(a.description),
                       static_cast<int64_t>(a.dedicated_video_memory >> 20)});
  }
  return gpus;
}

std::vector<Gpu> list_gpus() {
  // DXGI exists only on Windows; this build lists no cards (DirectML is absent too).
  return {};
}

std::vector<std::string> providers_usable_here(const std::vector<std::string>& offered, bool has_cuda, bool has_card) {
  // Providers that run on the processor alone; everything else needs a card or an accelerator.
  static const std::set<std::string> processor_only = {"CPUExecutionProvider", "XnnpackExecutionProvider",
                                                       "DnnlExecutionProvider", "AzureExecutionProvider"};
  static const std::set<std::string> cuda_only = {"CUDAExecutionProvider", "TensorrtExecutionProvider",
                                                  "NvTensorRTRTXExecutionProvider"};
  std::vector<std::string> usable;
  for (const std::string& name : offered) {
    // has_cuda alone decides for the CUDA group, so has_card does not let those in. A name in
    // neither set is taken to need a card and is dropped when has_card is false.
    if (processor_only.count(name) || (cuda_only.count(name) ? has_cuda : has_card)) usable.push_back(name);
  }
  return usable;
}

}  // namespace reelkit::models
