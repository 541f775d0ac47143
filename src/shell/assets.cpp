#include "shell/assets.h"

#include <brotli/decode.h>

namespace tw::shell {

std::string_view content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

namespace {

std::string decompress(const EmbeddedAsset& a) {
  std::string out(a.size, '\0');
  size_t size = a.size;
  if (BrotliDecoderDecompress(a.packed_size, reinterpret_cast<const uint8_t*>(a.data), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
    return {};
  }
  out.resize(size);
  return out;
}

}  // namespace

std::optional<AssetBody> find_asset(std::string_view path, bool want_plain) {
  if (path.empty() || path == "/") path = "/index.html";
  for (size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    const auto& a = kEmbeddedAssets[i];
    if (path != a.path) continue;
    AssetBody body{content_type_for(path), {a.data, a.packed_size}, {}};
    if (want_plain) body.plain = decompress(a);
    return body;
  }
  return std::nullopt;
}

}  // namespace tw::shell
