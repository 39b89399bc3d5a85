// The PC's graphics cards in DirectML's device order (DXGI adapter indices). On this platform
// there is no DXGI, so list_gpus answers an empty list; the selection rules (software and
// Microsoft adapters skipped, names trimmed, memory in whole MiB) live in gpus_from_adapters
// so that any adapter source gives the same records.
// Thread safety: no shared state; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reelkit::models {

// One graphics card. `id` is the adapter's index in the enumeration (DirectML's device id),
// not its position in the list: a skipped adapter leaves a gap.
struct Gpu {
  int id = 0;
  std::string name;
  int64_t vram_mb = 0;
  bool operator==(const Gpu&) const = default;
};

// DXGI's adapter description, the fields the listing reads.
struct AdapterDesc {
  std::u16string description;  // up to 128 UTF-16 units; ends at the first NUL
  uint32_t vendor_id = 0;
  uint64_t dedicated_video_memory = 0;  // bytes
  uint32_t flags = 0;
};

inline constexpr uint32_t DXGI_ADAPTER_FLAG_SOFTWARE = 2;
inline constexpr uint32_t MICROSOFT_VENDOR = 0x1414;
inline constexpr size_t ADAPTER_LIMIT = 16;

// Adapters in enumeration order (index = device id) to the cards worth listing; only the first
// ADAPTER_LIMIT adapters are examined.
std::vector<Gpu> gpus_from_adapters(const std::vector<AdapterDesc>& adapters);

// Enumerates the adapters afresh at every call; empty off Windows or on any platform error.
std::vector<Gpu> list_gpus();

// The execution providers of `offered` (ONNX Runtime's own list, in its order) that can run on
// this PC. ONNX Runtime lists every provider it was built with, so a build with CUDA, TensorRT
// or WebGPU names them on a computer without any graphics card: those are kept only when
// `has_cuda` (CUDA, TensorRT) or `has_card` (every other provider that needs a card) says the
// PC has what they run on.
std::vector<std::string> providers_usable_here(const std::vector<std::string>& offered, bool has_cuda, bool has_card);

}  // namespace reelkit::models
