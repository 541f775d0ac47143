// The front end packed into the program at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tw::shell {

struct EmbeddedAsset {
  const char* path;  // URL path, "/index.html"
  const char* data;  // brotli-compressed bytes
  size_t packed_size;
  size_t size;
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const size_t kEmbeddedAssetCount;

struct AssetBody {
  std::string_view content_type;
  std::string_view brotli;       // compressed form
  // Decompressed for this answer only: the window's page asks over plain HTTP, where its
  // loader accepts no brotli, and copies kept for the program's life held its whole bundle.
  std::string plain;
};

// Finds the asset for a URL path ("/" means "/index.html"); nothing when there is none.
std::optional<AssetBody> find_asset(std::string_view path, bool want_plain);

std::string_view content_type_for(std::string_view path);

}  // namespace tw::shell
