#include "agent_config/memory/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/text/text.h"
#include "platform/folders.h"
#include "platform/trash.h"

namespace tw::memory {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// An empty file made only when nothing stands at `path`, so a file the agent or the user
// wrote since the check is never replaced. EEXIST answers `exists_text` for a file.
void create_empty_file(const fs::path& path, const char* exists_text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    if (e == EEXIST && is_file(path)) throw AppError::invalid(exists_text);
    throw AppError::io("write " + path.string() + ": " + errno_text(e));
  }
  ::close(fd);
}

std::optional<std::string> read_text(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0 || !helpers::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Unicode lower-casing, with ASCII-only text (the usual memory file) lowered byte by byte:
// for such text both give the same bytes, and the byte loop costs far less.
std::string lowered(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  return helpers::lower(text);
}

void add_primaries(const MemoryRequest& r, const MemoryHomes& homes, std::vector<MemoryFileEntry>& out) {
  for (MemoryScope scope : {MemoryScope::kUser, MemoryScope::kProject}) {
    if (scope == MemoryScope::kProject && !r.root) continue;
    fs::path p = primary_memory_path(*r.family, scope, homes, r.root);
    if (!is_file(p)) continue;
    try {
      out.push_back(stat_memory_file(r.cli, scope, false, p));
    } catch (const AppError&) {
      // A file whose metadata cannot be read is left out of the listing.
    }
  }
}

void add_topics(const MemoryRequest& r, const MemoryHomes& homes, const MemoryServices& services,
                std::vector<MemoryFileEntry>& out) {
  if (!r.family->listed_topic_home || !r.root) return;
  const fs::path home = r.family->listed_topic_home(homes);
  std::vector<fs::path> files;
  std::set<fs::path> names;
  auto add_folder = [&](const fs::path& dir) {
    std::vector<fs::path> here;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (it->path().extension() == ".md" && it->is_regular_file(fec)) here.push_back(it->path());
    }
    std::sort(here.begin(), here.end());
    for (auto& f : here) {
      if (names.insert(f.filename()).second) files.push_back(std::move(f));
    }
  };
  add_folder(auto_memory_dir(home, *r.root, services));
  // Topics still under the link's name: the next topic edit moves them where claude reads.
  if (auto linked = linked_auto_memory_dir(home, *r.root, services)) add_folder(*linked);
  for (const auto& f : files) {
    try {
      out.push_back(stat_memory_file(r.cli, MemoryScope::kProject, true, f));
    } catch (const AppError&) {
      // A file that went away between listing and reading is not listed.
    }
  }
}

}  // namespace

OJson location_to_json(const MemoryLocation& l) {
  OJson j;
  j["cli"] = store::to_wire(l.cli);
  j["scope"] = scope_name(l.scope);
  j["path"] = l.path;
  j["exists"] = l.exists;
  return j;
}

OJson memory_entry_to_json(const MemoryFileEntry& e) {
  OJson j;
  j["id"] = e.id;
  j["cli"] = store::to_wire(e.cli);
  j["scope"] = scope_name(e.scope);
  j["kind"] = e.topic ? "autoMemory" : "primary";
  j["label"] = e.label;
  j["path"] = e.path;
  j["sizeBytes"] = e.size_bytes;
  j["modifiedAt"] = e.modified_at;
  return j;
}

MemoryFileEntry stat_memory_file(store::CliKind cli, MemoryScope scope, bool topic, const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw AppError::io("stat " + path.string() + ": " + errno_text(errno));
  MemoryFileEntry e;
  e.path = helpers::lossy_utf8(path.string());
  e.id = e.path;
  e.cli = cli;
  e.scope = scope;
  e.topic = topic;
  const std::string name = path.filename().string();
  e.label = helpers::is_valid_utf8(name) ? name : std::string();
  e.size_bytes = static_cast<uint64_t>(st.st_size);
  e.modified_at = st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
  return e;
}

std::vector<MemoryLocation> list_memory_locations(const MemoryRequest& r, const MemoryHomes& homes) {
  std::vector<MemoryLocation> out;
  for (MemoryScope scope : {MemoryScope::kUser, MemoryScope::kProject}) {
    if (scope == MemoryScope::kProject && !r.root) continue;
    fs::path p = primary_memory_path(*r.family, scope, homes, r.root);
    out.push_back({r.cli, scope, helpers::lossy_utf8(p.string()), is_file(p)});
  }
  return out;
}

bool memory_matches_query(const MemoryFileEntry& e, const std::string& lowered_query) {
  if (lowered(e.label).find(lowered_query) != std::string::npos) return true;
  auto text = read_text(e.path);
  return text && lowered(*text).find(lowered_query) != std::string::npos;
}

std::vector<MemoryFileEntry> collect_memory_files(const MemoryRequest& r, const MemoryHomes& homes,
                                                  const MemoryServices& services, const std::optional<std::string>& query) {
  std::vector<MemoryFileEntry> out;
  add_primaries(r, homes, out);
  add_topics(r, homes, services, out);
  const std::string_view q = query ? helpers::trim_unicode(*query) : std::string_view();
  if (q.empty()) return out;
  const std::string lowered_query = helpers::lower(q);
  // Each match reads its file; a folder of many topics is read on a few threads at once.
  std::vector<char> keep(out.size(), 0);
  const size_t workers = out.size() < 64 ? 1 : std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency()));
  auto run = [&](size_t first) {
    for (size_t i = first; i < out.size(); i += workers) keep[i] = memory_matches_query(out[i], lowered_query);
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(run, w);
  run(0);
  for (auto& t : threads) t.join();
  std::vector<MemoryFileEntry> kept;
  for (size_t i = 0; i < out.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(out[i]));
  }
  return kept;
}

MemoryFileEntry create_primary_memory_file(const MemoryRequest& r, MemoryScope scope, const MemoryHomes& homes) {
  const fs::path p = primary_memory_path(*r.family, scope, homes, r.root);
  if (is_file(p)) throw AppError::invalid("已存在，请直接编辑");
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) throw AppError::io("mkdir parent: " + ec.message());
  create_empty_file(p, "已存在，请直接编辑");
  return stat_memory_file(r.cli, scope, false, p);
}

MemoryFileEntry create_memory_topic_file(store::CliKind cli, const fs::path& home, const fs::path& root,
                                         const std::string& name, const MemoryServices& services) {
  const std::string file_name = memory_topic_file_name(name);
  adopt_linked_memory_topics(home, root, services);
  const fs::path dir = auto_memory_dir(home, root, services);
  const fs::path p = dir / file_name;
  if (is_file(p)) throw AppError::invalid("同名记忆已存在");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw AppError::io("mkdir memory dir: " + ec.message());
  create_empty_file(p, "同名记忆已存在");
  return stat_memory_file(cli, MemoryScope::kProject, true, p);
}

void delete_memory_topic_file(const fs::path& home, const fs::path& root, const std::string& abs_path,
                              const MemoryServices& services) {
  std::error_code ec;
  const fs::path dir = fs::canonical(auto_memory_dir(home, root, services), ec);
  std::error_code lec;
  const auto linked_dir = linked_auto_memory_dir(home, root, services);
  const fs::path linked = linked_dir ? fs::canonical(*linked_dir, lec) : fs::path();
  if (ec && (!linked_dir || lec)) throw AppError::invalid("auto-memory 目录不存在: " + ec.message());
  const fs::path target = fs::canonical(fs::path(abs_path), ec);
  if (ec) throw AppError::invalid("文件不存在: " + ec.message());
  auto under = [&target](const fs::path& folder) {
    if (folder.empty()) return false;
    auto [d, t] = std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
    return d == folder.end();
  };
  if (!under(dir) && !under(linked)) throw AppError::invalid("目标不在 auto-memory 目录下，拒绝删除");
  if (!is_file(target)) throw AppError::invalid("目标不是文件，拒绝删除");
  try {
    platform::move_to_trash(target);
  } catch (const AppError& e) {
    throw AppError::io("trash: " + e.text());
  }
  adopt_linked_memory_topics(home, root, services);
}

}  // namespace tw::memory
