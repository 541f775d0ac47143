// files: the clipboard's text/uri-list (after the first NUL) and GNOME's copied-files text
// (before it); every path found is a local path that survives our own file URI.
#include "features/files/internal.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [gnome, uri_list] = tw::fuzz::cut(tw::fuzz::as_text(data, size), std::string_view("\0", 1));
  auto paths = tw::files::parse_uri_list(uri_list);
  auto clip = tw::files::parse_clipboard_texts(std::string(gnome), std::string(uri_list));
  paths.insert(paths.end(), clip.paths.begin(), clip.paths.end());
  for (const auto& p : paths) {
    TW_FUZZ_CHECK(p.find('\0') == std::string::npos, "a path holds a NUL");
    auto back = tw::files::path_from_uri(tw::files::file_uri(p));
    TW_FUZZ_CHECK(back && *back == p, "a path does not survive its file URI");
  }
  return 0;
}
