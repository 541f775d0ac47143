// Which pnpm copies are on PATH and of what kind (corepack's shim, a global npm package,
// the standalone program), and the clean-up that removes the first two by their own
// commands. Node.js versions are managed only through the standalone pnpm.
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "drivers/launch/cli_path.h"
#include "features/deps/deps.h"
#include "platform/folders.h"

namespace tw::deps {

namespace {

constexpr std::string_view kKindNames[] = {"corepack", "npmGlobal", "standalone", "unknown"};

bool has_npm_pnpm_path(std::string_view s) {
  return s.find("node_modules/pnpm") != std::string_view::npos || s.find("node_modules\\pnpm") != std::string_view::npos;
}

// Runs a removal command when its program is on PATH; what it says and how it ends do not
// matter: the second scan judges the effect.
void run_quietly(const std::string& program, std::vector<std::string> args) {
  auto found = cli_path::find_on_path(program);
  if (!found) return;
  platform::SpawnOptions o;
  o.program = found->string();
  o.args = std::move(args);
  try {
    platform::run_to_completion(std::move(o), kListingTimeout);
  } catch (const std::exception& e) {
    log_line("[deps]", "pnpm clean-up: " + program + " did not run: " + e.what());
  }
}

}  // namespace

PnpmKind pnpm_kind_from_content(std::string_view bytes) {
  std::string_view head = bytes.substr(0, std::min<size_t>(bytes.size(), 8192));
  if (head.find('\0') != std::string_view::npos) return PnpmKind::kStandalone;
  // A cut in the middle of a character is not a script's text either.
  if (!is_valid_utf8(head)) return PnpmKind::kStandalone;
  if (head.find("corepack") != std::string_view::npos) return PnpmKind::kCorepack;
  if (has_npm_pnpm_path(head)) return PnpmKind::kNpmGlobal;
  return PnpmKind::kUnknown;
}

PnpmKind pnpm_kind_of(const fs::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".exe") return PnpmKind::kStandalone;
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec && has_npm_pnpm_path(lossy_utf8(canonical.string()))) return PnpmKind::kNpmGlobal;
  std::ifstream in(path, std::ios::binary);
  if (!in) return PnpmKind::kUnknown;
  std::string head(8192, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad()) return PnpmKind::kUnknown;
  head.resize(static_cast<size_t>(in.gcount()));
  return pnpm_kind_from_content(head);
}

std::string npm_prefix_of(const std::string& dir) {
  fs::path d(dir);
  // npm puts a global package's shims in <prefix>/bin on this platform.
  if (d.filename() == "bin" && d.has_parent_path()) return d.parent_path().string();
  return dir;
}

std::optional<std::string> pnpm_manual_hint(PnpmKind kind, const std::string& dir) {
  switch (kind) {
    case PnpmKind::kCorepack:
      return "corepack disable pnpm";
    case PnpmKind::kNpmGlobal:
      return "npm uninstall -g pnpm --prefix \"" + npm_prefix_of(dir) + "\"";
    case PnpmKind::kStandalone:
      return std::nullopt;
    case PnpmKind::kUnknown:
      return "无法识别来源,请手动检查并删除该文件";
  }
  return std::nullopt;
}

PnpmLocation classify_pnpm_location(const fs::path& path) {
  PnpmLocation l;
  l.kind = pnpm_kind_of(path);
  l.path = lossy_utf8(path.string());
  l.dir = path.has_parent_path() ? lossy_utf8(path.parent_path().string()) : std::string();
  l.manual_hint = pnpm_manual_hint(l.kind, l.dir);
  l.auto_removable = l.kind == PnpmKind::kCorepack || l.kind == PnpmKind::kNpmGlobal;
  return l;
}

std::vector<PnpmLocation> dedupe_pnpm_by_dir(const std::vector<PnpmLocation>& found) {
  std::vector<std::string> order;
  std::map<std::string, PnpmLocation> by_dir;
  for (const auto& l : found) {
    auto it = by_dir.find(l.dir);
    if (it == by_dir.end()) {
      order.push_back(l.dir);
      by_dir.emplace(l.dir, l);
    } else if (it->second.kind == PnpmKind::kStandalone && l.kind != PnpmKind::kStandalone) {
      it->second = l;
    }
  }
  std::vector<PnpmLocation> out;
  for (const auto& d : order) out.push_back(by_dir.at(d));
  return out;
}

std::vector<PnpmLocation> scan_path_for_pnpm(const std::vector<std::string>& dirs) {
  std::vector<PnpmLocation> found;
  for (const auto& dir : dirs) {
    for (const char* name : {"pnpm.exe", "pnpm.cmd", "pnpm.ps1", "pnpm"}) {
      fs::path p = fs::path(dir) / name;
      std::error_code ec;
      if (fs::exists(p, ec) && !fs::is_directory(p, ec)) found.push_back(classify_pnpm_location(p));
    }
  }
  return dedupe_pnpm_by_dir(found);
}

std::vector<PnpmLocation> find_pnpm_installs() {
  auto path = platform::env_var("PATH");
  if (!path) return {};
  return scan_path_for_pnpm(cli_path::split_path(*path));
}

nlohmann::ordered_json pnpm_inspection_json(const std::vector<PnpmLocation>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  bool standalone = false, other = false;
  for (const auto& e : entries) {
    nlohmann::ordered_json j;
    j["path"] = e.path;
    j["dir"] = e.dir;
    j["kind"] = kKindNames[size_t(e.kind)];
    j["autoRemovable"] = e.auto_removable;
    j["manualHint"] = e.manual_hint ? nlohmann::ordered_json(*e.manual_hint) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(j));
    standalone |= e.kind == PnpmKind::kStandalone;
    other |= e.auto_removable;
  }
  nlohmann::ordered_json out;
  out["entries"] = std::move(list);
  out["hasStandalone"] = standalone;
  out["hasNonStandalone"] = other;
  return out;
}

PnpmCleanupResult pnpm_cleanup() {
  std::vector<PnpmLocation> before = find_pnpm_installs();
  bool corepack = false;
  for (const auto& e : before) corepack |= e.kind == PnpmKind::kCorepack;
  if (corepack) run_quietly("corepack", {"disable", "pnpm"});
  std::set<std::string> handled;
  for (const auto& e : before) {
    if (e.kind != PnpmKind::kNpmGlobal || !handled.insert(e.dir).second) continue;
    run_quietly("npm", {"uninstall", "-g", "pnpm", "--prefix", npm_prefix_of(e.dir)});
  }
  PnpmCleanupResult r;
  r.remaining = find_pnpm_installs();
  for (const auto& b : before) {
    bool still = false;
    for (const auto& a : r.remaining) still |= a.path == b.path;
    if (!still) r.cleaned.push_back(b.path);
  }
  for (const auto& a : r.remaining) r.fully_clean = r.fully_clean && a.kind == PnpmKind::kStandalone;
  return r;
}

nlohmann::ordered_json to_json(const PnpmCleanupResult& r) {
  nlohmann::ordered_json out;
  out["cleaned"] = r.cleaned;
  out["remaining"] = pnpm_inspection_json(r.remaining)["entries"];
  out["fullyClean"] = r.fully_clean;
  return out;
}

}  // namespace tw::deps
