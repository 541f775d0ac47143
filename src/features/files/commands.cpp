// The file commands of the front end's file views: reads, writes, creation, rename, trash,
// stats, previews and the mapping of an absolute path back to a workspace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "features/files/files.h"
#include "features/files/internal.h"
#include "platform/secrets.h"
#include "platform/trash.h"
#include "store/workspaces.h"

namespace tw::files {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

std::string shown(const fs::path& p) { return lossy_utf8(p.string()); }
std::string os_error(int err) { return std::strerror(err); }

// The regular file at `p`, refusing (Invalid) one larger than `limit` before reading it.
// `label` names the file in the messages. Read errors: Io "read {label}: {error}".
std::string read_capped(const fs::path& p, const std::string& label, uint64_t limit) {
  // Opening a FIFO for reading waits for a writer, and a device may never end: the open
  // must not wait, and only a regular file is read.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw AppError::io("read " + label + ": " + os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) throw AppError::io("read " + label + ": " + os_error(errno));
  if (S_ISDIR(st.st_mode)) throw AppError::io("read " + label + ": " + os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) throw AppError::invalid("not a regular file: " + label);
  if (static_cast<uint64_t>(st.st_size) > limit) {
    throw AppError::invalid("file too large to open: " + label + " (" + std::to_string(st.st_size) +
                            " bytes; the limit is " + std::to_string(limit >> 20) + " MiB)");
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::io("read " + label + ": " + os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A file that grows while we read stops at the limit too.
    if (out.size() > limit) {
      throw AppError::invalid("file too large to open: " + label + " (the limit is " +
                              std::to_string(limit >> 20) + " MiB)");
    }
  }
  return out;
}

OJson text_content(const fs::path& p, const std::string& read_label, const std::string& binary_label) {
  std::string bytes = read_capped(p, read_label, kMaxTextRead);
  if (looks_binary(bytes)) throw AppError::binary_file(binary_label);
  OJson j;
  j["text"] = bytes;
  j["byteLen"] = bytes.size();
  return j;
}

OJson file_stat(const fs::path& p) {
  struct stat st;
  bool exists = ::stat(p.c_str(), &st) == 0;
  OJson j;
  j["exists"] = exists;
  j["isFile"] = exists && S_ISREG(st.st_mode);
  return j;
}

std::shared_ptr<store::StoreHandle> store_of(dispatch::Args& a) {
  return a.state_ptr<state::AppState>("app")->db;
}

std::shared_ptr<DesktopHooks> hooks_of(dispatch::App& app) { return app.try_state<DesktopHooks>(); }

// The checks write_text and write_file_base64 make before touching anything.
fs::path checked_write_target(const fs::path& root, const std::string& rel) {
  if (rel.empty()) throw AppError::invalid("rel_path must not be empty");
  if (has_dotdot(rel)) throw escapes(rel);
  fs::path joined = join_rel(root, rel);
  fs::path parent = joined.parent_path();
  if (parent.empty() || joined.filename().empty()) throw AppError::invalid("no parent dir for " + shown(joined));
  if (!stat_ok(parent)) throw AppError::invalid("parent dir does not exist: " + shown(parent));
  return resolve_workspace_path(root, rel);
}

std::string decode_or_throw(const std::string& data) {
  std::string error;
  auto bytes = base64_decode(data, &error);
  if (!bytes) throw AppError::invalid("invalid base64: " + error);
  return std::move(*bytes);
}

// The rename and trash commands never act on the root itself: an empty `relPath` (or one
// such as "." that names the root) would move or trash the whole workspace.
void refuse_root(const fs::path& root, const fs::path& target, const std::string& rel) {
  std::error_code e1, e2;
  fs::path a = fs::canonical(target, e1);
  fs::path b = fs::canonical(root, e2);
  if (rel.empty() || (!e1 && !e2 && a == b)) {
    throw AppError::invalid("the workspace root itself cannot be renamed or moved to the trash");
  }
}

// Copies `from` to `to` keeping links as links (a link loop is never followed), then
// removes `from`: a rename the kernel refused across file systems.
void move_across_devices(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    fs::remove_all(to);
    throw std::system_error(ec);
  }
  fs::remove_all(from, ec);
  if (ec) throw std::system_error(ec);
}

void allow_file(dispatch::App& app, const fs::path& p) {
  auto hooks = hooks_of(app);
  if (!hooks || !hooks->allow_asset_file || !hooks->allow_asset_file(p)) {
    throw AppError::io("allow asset " + shown(p) + ": the asset route refused it");
  }
}

fs::path absolute_or_throw(const std::string& abs) {
  fs::path p(abs);
  if (!p.is_absolute()) throw AppError::invalid("expected absolute path, got: " + abs);
  return p;
}

// What preview_src and preview_src_abs share: the file must exist and not be a folder.
void require_previewable(const fs::path& p, const std::string& label) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) throw AppError::io("stat " + shown(p) + ": " + os_error(errno));
  if (S_ISDIR(st.st_mode)) throw AppError::invalid("not a file: " + label);
}

// Workspace-relative commands read the same three keys.
struct WsArgs {
  int64_t ws_id;
  std::string rel;
  std::optional<std::string> worktree;
  std::shared_ptr<store::StoreHandle> db;
};
WsArgs ws_args(dispatch::Args& a) {
  WsArgs w;
  w.ws_id = a.integer("wsId");
  w.rel = a.text("relPath");
  w.worktree = a.opt_text("worktreePath");
  w.db = store_of(a);
  return w;
}

void register_reads(dispatch::Dispatcher& d) {
  d.on_blocking("read_text", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto w = ws_args(a);
    return [w]() -> dispatch::Reply {
      fs::path root = workspace_root_dir(*w.db, w.ws_id, w.worktree, RootOrder::kWorktreeFirst);
      fs::path p = resolve_workspace_path(root, w.rel);
      return text_content(p, shown(p), w.rel);
    };
  });
  d.on_blocking("read_text_abs", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string abs = a.text("absPath");
    return [abs]() -> dispatch::Reply {
      fs::path p = absolute_or_throw(abs);
      return text_content(p, abs, abs);
    };
  });
  d.on_blocking("read_file_base64", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string abs = a.text("absPath");
    return [abs]() -> dispatch::Reply {
      std::string bytes;
      try {
        // Base64 holds the file twice over; a cap keeps a huge file from exhausting memory.
        // A relative name would be read against the program's own working folder.
        bytes = read_capped(absolute_or_throw(abs), abs, kMaxBase64Read);
      } catch (const AppError& e) {
        // This command's errors travel without the kind's prefix.
        throw std::runtime_error(e.text());
      }
      OJson j;
      j["mime"] = mime_for_path(fs::path(abs));
      j["dataBase64"] = base64_encode(bytes);
      j["bytes"] = bytes.size();
      return j;
    };
  });
  d.on_blocking("stat_workspace_file", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto w = ws_args(a);
    return [w]() -> dispatch::Reply {
      try {
        fs::path root = workspace_root_dir(*w.db, w.ws_id, w.worktree, RootOrder::kWorktreeFirst);
        return file_stat(resolve_workspace_path(root, w.rel));
      } catch (const std::exception&) {
        OJson j;
        j["exists"] = false;
        j["isFile"] = false;
        return j;
      }
    };
  });
  d.on_blocking("stat_path", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string abs = a.text("absPath");
    return [abs]() -> dispatch::Reply {
      if (!fs::path(abs).is_absolute()) {
        OJson j;
        j["exists"] = false;
        j["isFile"] = false;
        return j;
      }
      return file_stat(fs::path(abs));
    };
  });
  d.on_blocking("locate_in_workspaces", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string abs = a.text("absPath");
    auto db = store_of(a);
    return [abs, db]() -> dispatch::Reply {
      std::vector<store::Workspace> all;
      {
        auto conn = db->lock();
        all = store::list_workspaces(*conn);
      }
      fs::path target(abs);
      if (!target.is_absolute()) return Json(nullptr);
      std::error_code ec;
      fs::path canon = fs::canonical(target, ec);
      if (ec) canon = target;
      for (const auto& w : all) {
        fs::path folder = fs::canonical(w.path, ec);
        if (ec) folder = fs::path(w.path);
        if (!lies_inside(canon, folder)) continue;
        std::string rel = canon.lexically_relative(folder).generic_string();
        if (rel == ".") rel.clear();
        OJson j;
        j["wsId"] = w.id;
        j["relPath"] = lossy_utf8(rel);
        return j;
      }
      return Json(nullptr);
    };
  });
}

void register_writes(dispatch::Dispatcher& d) {
  d.on_blocking("write_text", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto w = ws_args(a);
    std::string content = a.text("content");
    return [w, content]() -> dispatch::Reply {
      fs::path root = workspace_root_dir(*w.db, w.ws_id, w.worktree, RootOrder::kWorktreeFirst);
      write_file_atomic(checked_write_target(root, w.rel), content);
      return Json(nullptr);
    };
  });
  d.on_blocking("write_file_base64", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto w = ws_args(a);
    std::string data = a.text("dataBase64");
    bool backup = a.flag("backup");
    return [w, data, backup]() -> dispatch::Reply {
      fs::path root = workspace_root_dir(*w.db, w.ws_id, w.worktree, RootOrder::kWorktreeFirst);
      if (w.rel.empty()) throw AppError::invalid("rel_path must not be empty");
      if (has_dotdot(w.rel)) throw escapes(w.rel);
      fs::path joined = join_rel(root, w.rel);
      if (!stat_ok(joined.parent_path())) {
        throw AppError::invalid("parent dir does not exist: " + shown(joined.parent_path()));
      }
      std::string bytes = decode_or_throw(data);
      fs::path p = resolve_workspace_path(root, w.rel);
      if (backup) backup_before_write(p);
      write_file_atomic(p, bytes);
      return Json(nullptr);
    };
  });
  d.on_blocking("write_text_abs", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string abs = a.text("absPath");
    std::string content = a.text("content");
    return [abs, content]() -> dispatch::Reply {
      write_text_abs_checked(abs, content);
      return Json(nullptr);
    };
  });
  d.on_blocking("write_file_base64_abs", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string abs = a.text("absPath");
    std::string data = a.text("dataBase64");
    bool backup = a.flag("backup");
    return [abs, data, backup]() -> dispatch::Reply {
      fs::path p = absolute_or_throw(abs);
      fs::path parent = p.parent_path();
      if (parent.empty() || p.filename().empty() || parent == p) throw AppError::invalid("no parent dir for " + abs);
      if (!stat_ok(parent)) throw AppError::invalid("parent dir does not exist: " + shown(parent));
      std::string bytes = decode_or_throw(data);
      if (backup) backup_before_write(p);
      write_file_atomic(p, bytes);
      return Json(nullptr);
    };
  });
}

void register_changes(dispatch::Dispatcher& d) {
  auto create = [](bool dir) {
    return [dir](dispatch::Args& a) -> dispatch::SyncBody {
      auto w = ws_args(a);
      return [w, dir]() -> dispatch::Reply {
        fs::path root = workspace_root_dir(*w.db, w.ws_id, w.worktree, RootOrder::kLookupFirst);
        if (w.rel.empty()) throw AppError::invalid("rel_path must not be empty");
        if (has_dotdot(w.rel)) throw escapes(w.rel);
        fs::path joined = join_rel(root, w.rel);
        // lstat: a dangling link of that name is taken too, and never written through.
        if (lexists(joined)) throw AppError::invalid("已存在同名文件/夹");
        check_new_path_inside(root, joined);
        std::error_code ec;
        if (dir) {
          fs::create_directories(joined, ec);
          if (ec) throw AppError::io("create dir: " + ec.message());
          return Json(nullptr);
        }
        fs::create_directories(joined.parent_path(), ec);
        if (ec) throw AppError::io("mkdir parent: " + ec.message());
        int fd = ::open(joined.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) throw AppError::io("create file: " + os_error(errno));
        ::close(fd);
        return Json(nullptr);
      };
    };
  };
  d.on_blocking("create_dir", create(true));
  d.on_blocking("create_file", create(false));

  d.on_blocking("rename_file", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto w = ws_args(a);
    std::string new_name = a.text("newName");
    return [w, new_name]() -> dispatch::Reply {
      fs::path root = workspace_root_dir(*w.db, w.ws_id, w.worktree, RootOrder::kLookupFirst);
      if (new_name.empty() || new_name == "." || new_name == ".." ||
          new_name.find_first_of("/\\") != std::string::npos) {
        throw AppError::invalid("非法名称: " + new_name);
      }
      fs::path src = resolve_workspace_path(root, w.rel);
      refuse_root(root, src, w.rel);
      fs::path parent = src.parent_path();
      if (parent.empty() || src.filename().empty()) throw AppError::invalid("无父目录");
      fs::path dest = parent / new_name;
      if (lexists(dest)) throw AppError::invalid("目标已存在: " + new_name);
      if (::rename(src.c_str(), dest.c_str()) != 0) {
        int err = errno;
        if (err != EXDEV) throw AppError::io("rename: " + os_error(err));
        try {
          move_across_devices(src, dest);
        } catch (const std::system_error& e) {
          throw AppError::io("rename: " + e.code().message());
        }
      }
      return Json(nullptr);
    };
  });

  d.on_blocking("delete_to_trash", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto w = ws_args(a);
    return [w]() -> dispatch::Reply {
      fs::path root = workspace_root_dir(*w.db, w.ws_id, w.worktree, RootOrder::kLookupFirst);
      fs::path p = resolve_workspace_path(root, w.rel);
      refuse_root(root, p, w.rel);
      try {
        platform::move_to_trash(p);
      } catch (const AppError& e) {
        throw AppError::io("trash: " + e.text());
      }
      return Json(nullptr);
    };
  });
}

void register_previews(dispatch::Dispatcher& d) {
  d.on_blocking("preview_src", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto w = ws_args(a);
    dispatch::App* app = &a.app();
    return [w, app]() -> dispatch::Reply {
      fs::path root = workspace_root_dir(*w.db, w.ws_id, w.worktree, RootOrder::kWorktreeFirst);
      if (has_dotdot(w.rel)) throw escapes(w.rel);
      require_previewable(join_rel(root, w.rel), w.rel);
      fs::path p = resolve_workspace_path(root, w.rel);
      allow_file(*app, p);
      return shown(p);
    };
  });
  d.on_blocking("preview_src_abs", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string abs = a.text("absPath");
    dispatch::App* app = &a.app();
    return [abs, app]() -> dispatch::Reply {
      fs::path p = absolute_or_throw(abs);
      require_previewable(p, abs);
      allow_file(*app, p);
      return abs;
    };
  });
  d.on_sync("allow_asset_dir", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string dir = a.text("dirPath");
    dispatch::App* app = &a.app();
    return [dir, app]() -> dispatch::Reply {
      fs::path p = absolute_or_throw(dir);
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) throw AppError::io("stat " + dir + ": " + os_error(errno));
      if (!S_ISDIR(st.st_mode)) throw AppError::invalid("not a directory: " + dir);
      auto hooks = hooks_of(*app);
      if (!hooks || !hooks->allow_asset_dir || !hooks->allow_asset_dir(p)) {
        throw AppError::io("allow asset dir " + dir + ": the asset route refused it");
      }
      return Json(nullptr);
    };
  });
}

}  // namespace

void register_file_commands(dispatch::Dispatcher& d) {
  register_reads(d);
  register_writes(d);
  register_changes(d);
  register_previews(d);
}

}  // namespace tw::files
