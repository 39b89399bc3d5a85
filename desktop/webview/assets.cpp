/*
 * Finds an embedded page file by path, unpacks its brotli data into a string of the recorded size
 * and picks a content type from the extension. A caller finds the slot first and hands it to
 * decompress; the content type needs only the path.
 */
#include "desktop/webview/assets.h"

#include <brotli/decode.h>

namespace reelkit::webview {

const Asset* AssetTable::find(std::string_view path) const {
  if (!slots || slot_count == 0) return nullptr;
  // The mask stands in for a modulo, so slot_count must be a power of two: with 8 slots, a hash
  // ending in binary 101 picks slot 5.
  const Asset& slot = slots[asset_hash(path, seed) & (slot_count - 1)];
  if (!slot.path || path != slot.path) return nullptr;
  return &slot;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.raw_size, '\0');
  std::size_t size = out.size();
  auto* target = reinterpret_cast<std::uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.size, asset.data, &size, target) != BROTLI_DECODER_RESULT_SUCCESS)
    return std::nullopt;
  if (size != asset.raw_size) return std::nullopt;
  return out;
}

std::string content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  // The match is case-sensitive and uses the last dot only.
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "wasm") return "application/wasm";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

}  // namespace reelkit::webview
