#include "agent_config/memory/places.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/core/core.h"
#include "base/text/text.h"
#include "platform/folders.h"

namespace tw::memory {

namespace fs = std::filesystem;

namespace {

fs::path home_or_throw() {
  auto home = platform::home_dir();
  if (!home) throw AppError::internal("home_dir unavailable");
  return *home;
}

size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string_view scope_name(MemoryScope s) { return s == MemoryScope::kUser ? "user" : "project"; }

bool is_memory_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path memory_home_folder(std::string_view dir) { return home_or_throw() / dir; }

MemoryHomes resolve_memory_homes(const MemoryServices& s) {
  MemoryHomes h;
  for (const auto& [kind, find] : s.homes) h[kind] = find();
  return h;
}

MemoryFamily agents_md_memory_family(std::function<fs::path(const MemoryHomes&)> home,
                                     std::optional<std::string> topic_dir) {
  MemoryFamily f;
  f.user_primary = [home](const MemoryHomes& h) { return home(h) / "AGENTS.md"; };
  f.project_primary = [](const fs::path& root) { return root / "AGENTS.md"; };
  if (topic_dir) {
    f.listed_topic_home = home;
    f.topic_dir = std::move(*topic_dir);
  }
  return f;
}

fs::path primary_memory_path(const MemoryFamily& family, MemoryScope scope, const MemoryHomes& homes,
                             const std::optional<fs::path>& root) {
  if (scope == MemoryScope::kUser) return family.user_primary(homes);
  if (!root) throw AppError::invalid("项目级记忆需要活动工作区");
  return family.project_primary(*root);
}

namespace {

// claude runs in the workspace with its links resolved (its working folder is the real
// one), and names the project's folder after that path.
fs::path resolved_root(const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::canonical(root, ec);
  return ec ? root : real;
}

fs::path memory_dir_named_after(const fs::path& home, const fs::path& root, const MemoryServices& services) {
  return home / "projects" / services.project_dir_name(root.string()) / "memory";
}

}  // namespace

fs::path auto_memory_dir(const fs::path& home, const fs::path& root, const MemoryServices& services) {
  return memory_dir_named_after(home, resolved_root(root), services);
}

std::optional<fs::path> linked_auto_memory_dir(const fs::path& home, const fs::path& root,
                                               const MemoryServices& services) {
  fs::path linked = memory_dir_named_after(home, root, services);
  if (linked == auto_memory_dir(home, root, services)) return std::nullopt;
  return linked;
}

void adopt_linked_memory_topics(const fs::path& home, const fs::path& root, const MemoryServices& services) {
  auto linked = linked_auto_memory_dir(home, root, services);
  std::error_code ec;
  if (!linked || !fs::is_directory(*linked, ec)) return;
  const fs::path dir = auto_memory_dir(home, root, services);
  fs::create_directories(dir, ec);
  if (ec) throw AppError::io("mkdir memory dir: " + ec.message());
  std::vector<fs::path> names;
  for (auto it = fs::directory_iterator(*linked, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  for (const auto& name : names) {
    // A name both folders hold stays where it is: nothing is overwritten.
    if (::renameat2(AT_FDCWD, (*linked / name).c_str(), AT_FDCWD, (dir / name).c_str(), RENAME_NOREPLACE) != 0 &&
        errno != EEXIST) {
      log_line("[memory]", "move " + (*linked / name).string() + " failed: " + std::strerror(errno));
    }
  }
  // The folder goes once empty, and its project folder with it when nothing else is there.
  if (::rmdir(linked->c_str()) == 0) ::rmdir(linked->parent_path().c_str());
}

std::string memory_topic_file_name(std::string_view requested) {
  std::string_view name = helpers::trim_unicode(requested);
  if (name.empty()) throw AppError::invalid("文件名不能为空");
  if (scalar_count(name) > 100) throw AppError::invalid("文件名过长");
  if (name.find("..") != std::string_view::npos || name.find_first_of("\"*/:<>?\\|") != std::string_view::npos) {
    throw AppError::invalid("文件名包含非法字符");
  }
  if (name.size() >= 3) {
    std::string tail(name.substr(name.size() - 3));
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (tail == ".md") name = helpers::trim_unicode(name.substr(0, name.size() - 3));
  }
  if (name.empty()) throw AppError::invalid("文件名不能为空");
  return std::string(name) + ".md";
}

}  // namespace tw::memory
