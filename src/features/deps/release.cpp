// Installing a family's CLI from its releases on the code host, as its entry describes
// them: one asset, its executable placed in ~/.local/bin, that folder put on PATH. Every
// digest comes from the code host itself (the release listing, or the release's
// SHASUMS256.txt), also when the asset comes through a mirror, and nothing is placed
// without a matching one.
#include <sodium.h>
#include <sys/stat.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/json/limited.h"
#include "drivers/launch/cli_path.h"
#include "features/deps/deps.h"

namespace tw::deps {

namespace {

using Json = nlohmann::json;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

void fail(EventSink& events, std::string_view id, std::string text) {
  DepInstallProgress p = install_progress("failed");
  p.error = std::move(text);
  emit_dep_install(events, id, p);
}

void step(EventSink& events, std::string_view id, const char* phase, std::optional<std::string> line = std::nullopt) {
  emit_dep_install(events, id, install_progress(phase, std::move(line)));
}

std::string error_text(const std::exception& e) {
  if (auto* a = dynamic_cast<const AppError*>(&e)) return a->text();
  return e.what();
}

struct Repo {
  std::string owner_repo;  // "owner/name"
};

std::string release_base(const ReleaseContext& ctx, const Repo& r) {
  return ctx.deployment.github_download_base + "/" + r.owner_repo + "/releases/latest/download/";
}

std::string asset_url(const ReleaseContext& ctx, const Repo& r, const std::string& asset) {
  return ctx.mirror_prefix.value_or("") + release_base(ctx, r) + asset;
}

// The latest release's listing from the code host's API, never through a mirror.
Json fetch_listing(const DownloadClient& client, const ReleaseContext& ctx, const Repo& r) {
  std::string url = ctx.deployment.github_api_base + "/repos/" + r.owner_repo + "/releases/latest";
  std::string body = download_to_memory(client, url, {});
  try {
    return tw::json::parse_limited(body);
  } catch (const std::exception& e) {
    throw AppError::io(std::string("解析发布列表失败: ") + e.what());
  }
}

void put_on_path(EventSink& events, std::string_view id, const fs::path& dir) {
  step(events, id, "running", "配置 PATH …");
  cli_path::persist_user_path_entry(dir);
  cli_path::ensure_process_path_entry(dir);
}

std::string executable_of(const std::string& bytes, const ReleaseAssetName& a) {
  if (a.asset.ends_with(".zip")) return a.member.empty() ? zip_first_file(bytes) : zip_read_member(bytes, a.member);
  if (a.asset.ends_with(".tar.gz") || a.asset.ends_with(".tgz")) return tar_gz_read_member(bytes, a.member);
  return bytes;  // the asset is the executable itself
}

// The asset named by the deployment for this architecture, checked against the digest the
// release listing gives it.
void install_listed_release(EventSink& events, std::string_view id, const ReleaseContext& ctx,
                            const cli_path::CliRelease& release) {
  const Repo repo{release.repo};
  const std::string& product = release.product;
  try {
    auto by_id = ctx.deployment.release_assets.find(std::string(id));
    if (by_id == ctx.deployment.release_assets.end() || !by_id->second.count(ctx.arch)) {
      throw AppError::io("没有适用于 " + ctx.arch + " 的 " + product + " 发布文件");
    }
    const ReleaseAssetName& asset = by_id->second.at(ctx.arch);
    DownloadClient client = download_http_client(ctx.proxy);
    step(events, id, "downloading", std::string("从 GitHub Releases 下载 ") + product + "…");
    std::optional<std::string> expected;
    try {
      expected = listing_digest(fetch_listing(client, ctx, repo), asset.asset);
    } catch (const std::exception& e) {
      throw AppError::io("获取 " + asset.asset + " 的官方校验和失败: " + error_text(e));
    }
    if (!expected) throw AppError::io("发布列表没有 " + asset.asset + " 的 sha256 校验和，已拒绝安装");
    std::string bytes = download_bytes(events, id, client, asset_url(ctx, repo, asset.asset));
    std::string got = sha256_hex(bytes);
    if (got != *expected) throw AppError::io("SHA256 校验失败：期望 " + *expected + "，实得 " + got);
    step(events, id, "extracting");
    std::string program = executable_of(bytes, asset);
    step(events, id, "running", "安装到 ~/.local/bin …");
    fs::path dir = local_bin_dir();
    place_executable(dir, release.exe, program);
    put_on_path(events, id, dir);
    step(events, id, "done");
  } catch (const std::exception& e) {
    fail(events, id, error_text(e));
  }
}

}  // namespace

std::optional<std::string> sha_for_asset(std::string_view checksums, std::string_view asset) {
  std::optional<std::string> out;
  for_each_line(checksums, [&](std::string_view line, size_t) {
    if (out) return;
    auto f = fields(line);
    if (f.size() >= 2 && f[1] == asset) out = lower(std::string(f[0]));
  });
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::string> listing_digest(const Json& release, std::string_view asset) {
  if (!release.is_object()) return std::nullopt;
  auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_array()) return std::nullopt;
  for (const auto& a : *assets) {
    if (!a.is_object() || !a.contains("name") || !a["name"].is_string() || a["name"].get<std::string>() != asset) continue;
    if (!a.contains("digest") || !a["digest"].is_string()) return std::nullopt;
    std::string d = a["digest"].get<std::string>();
    if (!d.starts_with("sha256:")) return std::nullopt;
    std::string hex = lower(d.substr(7));
    if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    return hex;
  }
  return std::nullopt;
}

namespace {

// The asset the entry names for this system, checked against the release's SHASUMS256.txt.
void install_checksummed_release(EventSink& events, std::string_view id, const ReleaseContext& ctx,
                                 const cli_path::CliRelease& release) {
  const Repo repo{release.repo};
  try {
    ReleaseAssetName asset = release.checksummed_asset(ctx.os, ctx.arch);
    DownloadClient client = download_http_client(ctx.proxy);
    step(events, id, "downloading", "获取校验和…");
    // The checksums come from the code host itself, never through the mirror the asset
    // may come from: a mirror that altered the asset could alter its checksum too.
    std::string sums;
    try {
      sums = download_to_memory(client, release_base(ctx, repo) + "SHASUMS256.txt", {});
    } catch (const AppError& e) {
      std::string t = e.text();
      if (t.starts_with("读取响应失败: ")) throw AppError::io("读取 SHASUMS 失败: " + t.substr(std::string("读取响应失败: ").size()));
      if (t.starts_with("下载失败: ")) t = t.substr(std::string("下载失败: ").size());
      else if (t.starts_with("下载失败，HTTP ")) t = "HTTP " + t.substr(std::string("下载失败，HTTP ").size());
      throw AppError::io("获取 SHASUMS 失败: " + t);
    }
    std::optional<std::string> expected = sha_for_asset(lossy_utf8(sums), asset.asset);
    if (!expected) throw AppError::io("SHASUMS 缺资产 " + asset.asset);
    std::string bytes = download_bytes(events, id, client, asset_url(ctx, repo, asset.asset));
    std::string got = sha256_hex(bytes);
    if (got != *expected) throw AppError::io("SHA256 校验失败：期望 " + *expected + "，实得 " + got);
    step(events, id, "extracting");
    std::string program = executable_of(bytes, asset);
    step(events, id, "running", "安装到 ~/.local/bin …");
    fs::path dir = local_bin_dir();
    place_executable(dir, asset.member, program);
    put_on_path(events, id, dir);
    if (release.after_place) release.after_place(install_steps(events, id));
    step(events, id, "done");
  } catch (const std::exception& e) {
    fail(events, id, error_text(e));
  }
}

}  // namespace

void install_from_release(EventSink& events, std::string_view id, const ReleaseContext& ctx,
                          const cli_path::CliRelease& release) {
  if (release.checksummed_asset) {
    install_checksummed_release(events, id, ctx, release);
  } else {
    install_listed_release(events, id, ctx, release);
  }
}

}  // namespace tw::deps
