// Clipboard file lists (the desktop's "text/uri-list" and GNOME's copy-or-cut form), pasting
// them into a workspace folder, and saving pasted data as an attachment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "features/files/files.h"
#include "features/files/internal.h"

namespace tw::files {

namespace {

using Json = nlohmann::json;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

AppError no_clipboard() {
  return AppError::internal("the clipboard's file lists need the desktop window; headless mode has none");
}

dispatch::WindowControl& window_or_throw(dispatch::App& app) {
  dispatch::WindowControl* w = app.window();
  if (!w || !w->has_main_window()) throw no_clipboard();
  return *w;
}

std::string os_error(int err) { return std::strerror(err); }

// Copies links as links, so a link loop inside a pasted folder ends.
void copy_for_paste(const fs::path& from, const fs::path& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) throw std::system_error(errno, std::system_category());
  if (S_ISLNK(st.st_mode)) {
    fs::create_directories(to.parent_path());
    fs::copy_symlink(from, to);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to);
    return;
  }
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from)) copy_for_paste(e.path(), to / e.path().filename());
}

}  // namespace

std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-_.~!$&'()*+,;=:@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> path_from_uri(std::string_view uri) {
  if (uri.substr(0, 7) != "file://") return std::nullopt;
  std::string_view rest = uri.substr(7);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Only this machine's files: no host, or "localhost".
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string path;
  for (size_t i = slash; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%' && i + 2 < rest.size()) {
      int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      path += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '%') {
      return std::nullopt;
    } else if (c == '?' || c == '#') {
      break;
    } else {
      path += c;
    }
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line, size_t) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') return;
    if (auto p = path_from_uri(line)) out.push_back(std::move(*p));
  });
  return out;
}

ClipboardFiles parse_clipboard_texts(const std::optional<std::string>& gnome, const std::optional<std::string>& uri_list) {
  ClipboardFiles out;
  if (gnome && !gnome->empty()) {
    std::string_view text = *gnome;
    size_t nl = text.find('\n');
    std::string_view first = text.substr(0, nl);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first == "cut" || first == "copy") {
      out.cut = first == "cut";
      out.paths = parse_uri_list(nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
      if (!out.paths.empty()) return out;
    }
  }
  out.cut = false;
  out.paths = uri_list ? parse_uri_list(*uri_list) : std::vector<std::string>{};
  return out;
}

std::pair<std::string, std::string> clipboard_texts_for(const std::vector<std::string>& paths, bool cut) {
  std::string uris, gnome = cut ? "cut" : "copy";
  for (const auto& p : paths) {
    std::string u = file_uri(p);
    uris += u + "\r\n";
    gnome += "\n" + u;
  }
  return {uris, gnome};
}

std::string copy_name(const std::string& name, int n) {
  size_t dot = name.rfind('.');
  std::string stem = name, ext;
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  if (n == 1) return stem + " - 副本" + ext;
  return stem + " - 副本 (" + std::to_string(n) + ")" + ext;
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t len = utf8_sequence_length(name, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += utf8_invalid_length(name, i);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool control = c < 0x20 || c == 0x7F ||
                   (len == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9F);
    if (control || (len == 1 && std::strchr("\"*/:<>?\\|", c) != nullptr)) {
      out += '_';
    } else {
      out.append(name.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::vector<std::string> paste_into(const fs::path& root, const fs::path& target, const ClipboardFiles& clip) {
  std::error_code ec;
  fs::path target_canon = fs::canonical(target, ec);
  if (ec) throw AppError::io("paste target " + lossy_utf8(target.string()) + ": " + ec.message());
  // A folder pasted into itself or below itself would copy its own growing copy.
  for (const auto& src : clip.paths) {
    fs::path s(src);
    struct stat st;
    if (::lstat(s.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    fs::path sc = fs::canonical(s, ec);
    if (!ec && lies_inside(target_canon, sc)) {
      throw AppError::invalid("cannot paste a folder into itself or its own subfolder: " + lossy_utf8(src));
    }
  }
  std::vector<fs::path> done;
  for (const auto& src : clip.paths) {
    fs::path s(src);
    std::string name = s.filename().string();
    if (name.empty() || !is_valid_utf8(name)) throw AppError::invalid("源路径无文件名: " + lossy_utf8(src));
    fs::path dest = target / name;
    for (int n = 1; lexists(dest) || stat_ok(dest); ++n) dest = target / copy_name(name, n);
    if (!clip.cut) {
      try {
        copy_for_paste(s, dest);
      } catch (const std::exception& e) {
        throw AppError::io(std::string("copy: ") + e.what());
      }
    } else if (::rename(s.c_str(), dest.c_str()) != 0) {
      try {
        copy_for_paste(s, dest);
      } catch (const std::exception& e) {
        throw AppError::io(std::string("copy(move): ") + e.what());
      }
      struct stat st;
      bool dir = ::lstat(s.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      fs::remove_all(s, ec);
      if (ec) throw AppError::io(std::string(dir ? "rm src dir: " : "rm src: ") + ec.message());
    }
    done.push_back(dest);
  }
  std::vector<std::string> out;
  for (const auto& d : done) {
    fs::path rel = d.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") continue;
    out.push_back(lossy_utf8(rel.generic_string()));
  }
  return out;
}

void register_clipboard_commands(dispatch::Dispatcher& d) {
  d.on_sync("clipboard_read_files", [](dispatch::Args& a) -> dispatch::SyncBody {
    dispatch::App* app = &a.app();
    return [app]() -> dispatch::Reply {
      auto texts = window_or_throw(*app).clipboard_file_texts();
      if (!texts) throw AppError::internal("open clipboard: the clipboard's owner did not answer");
      auto files = parse_clipboard_texts(texts->gnome_copied, texts->uri_list);
      nlohmann::ordered_json j;
      j["paths"] = files.paths;
      j["cut"] = files.cut;
      return j;
    };
  });
  d.on_sync("clipboard_write_files", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto paths = a.text_list("paths");
    bool cut = a.flag("cut");
    dispatch::App* app = &a.app();
    return [app, paths, cut]() -> dispatch::Reply {
      auto& w = window_or_throw(*app);
      auto [uris, gnome] = paths.empty() ? std::pair<std::string, std::string>{} : clipboard_texts_for(paths, cut);
      if (!w.set_clipboard_file_texts(uris, gnome)) throw AppError::internal("set clipboard: the window refused the file list");
      return Json(nullptr);
    };
  });
  d.on_sync("paste_files_into", [](dispatch::Args& a) -> dispatch::SyncBody {
    int64_t ws_id = a.integer("wsId");
    std::string target_rel = a.text("targetRel");
    auto worktree = a.opt_text("worktreePath");
    auto db = a.state_ptr<state::AppState>("app")->db;
    dispatch::App* app = &a.app();
    return [=]() -> dispatch::Reply {
      fs::path root = workspace_root_dir(*db, ws_id, worktree, RootOrder::kLookupFirst);
      fs::path target = resolve_workspace_path(root, target_rel);
      auto& w = window_or_throw(*app);
      auto texts = w.clipboard_file_texts();
      if (!texts) throw AppError::internal("open clipboard: the clipboard's owner did not answer");
      auto clip = parse_clipboard_texts(texts->gnome_copied, texts->uri_list);
      if (clip.paths.empty()) return Json::array();
      auto pasted = paste_into(root, target, clip);
      if (clip.cut) w.set_clipboard_file_texts({}, {});  // a moved file is no longer on the clipboard
      return Json(pasted);
    };
  });
  d.on_sync("save_clipboard_file", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string name = a.text("name");
    auto bytes = a.byte_list("bytes");
    auto st = a.state_ptr<state::AppState>("app");
    return [name, bytes, st]() -> dispatch::Reply {
      std::string trimmed = name;
      // Unicode white space at both ends.
      auto blank_prefix = [](std::string_view s) {
        size_t i = 0;
        while (i < s.size()) {
          size_t len = utf8_sequence_length(s, i);
          if (len == 0 || !is_unicode_blank(s.substr(i, len))) break;
          i += len;
        }
        return i;
      };
      trimmed.erase(0, blank_prefix(trimmed));
      while (!trimmed.empty()) {
        size_t start = trimmed.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(trimmed[start]) & 0xC0) == 0x80) --start;
        std::string_view last = std::string_view(trimmed).substr(start);
        if (utf8_sequence_length(last, 0) != last.size() || !is_unicode_blank(last)) break;
        trimmed.erase(start);
      }
      std::string file_name = trimmed.empty() ? "pasted.bin" : sanitize_file_name(trimmed);
      fs::path dir = st->attachment_dir / "clipboard";
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) throw std::runtime_error("mkdir " + lossy_utf8(dir.string()) + ": " + ec.message());
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      // Exclusive create: two saves of one name in one millisecond get distinct files.
      fs::path path;
      int fd = -1;
      for (int n = 1; fd < 0; ++n) {
        std::string stamp = std::to_string(ms) + (n == 1 ? "" : "-" + std::to_string(n));
        path = dir / (stamp + "-" + file_name);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || n > 1000)) {
          throw std::runtime_error("write " + lossy_utf8(path.string()) + ": " + os_error(errno));
        }
      }
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          int err = errno;
          ::close(fd);
          ::unlink(path.c_str());
          throw std::runtime_error("write " + lossy_utf8(path.string()) + ": " + os_error(err));
        }
        done += static_cast<size_t>(w);
      }
      ::close(fd);
      return lossy_utf8(path.generic_string());
    };
  });
}

}  // namespace tw::files
