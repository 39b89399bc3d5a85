// The page files compiled into the program: a table generated at build time from the panel's
// desktop build (or the placeholder page), each file brotli-compressed. The table is a perfect
// hash: a lookup hashes the path once and compares one slot, allocating nothing.
//
// Thread-safety: the table is constant data; any thread may look up and decompress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace reelkit::webview {

struct Asset {
  const char* path = nullptr;  // from the page's root, with the leading "/"; null for an empty slot
  const unsigned char* data = nullptr;  // brotli stream
  std::size_t size = 0;
  std::size_t raw_size = 0;
};

struct AssetTable {
  const Asset* slots = nullptr;
  std::size_t slot_count = 0;  // a power of two
  std::uint32_t seed = 0;

  const Asset* find(std::string_view path) const;
};

// FNV-1a over the path, started from the seed, then mixed; the generator and the lookup share
// it. The mixing matters: FNV's low bits depend only on the low bits of the seed and of each
// character, so without it a few paths can share a slot under every seed.
constexpr std::uint32_t asset_hash(std::string_view text, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// The stored bytes decompressed; none when the stream is damaged or longer than raw_size.
std::optional<std::string> decompress(const Asset& asset);

// The content type served for a path, by its extension.
std::string content_type_for(std::string_view path);

}  // namespace reelkit::webview
