// Git for Windows' PortableGit: the archive named by the latest release (or a fixed
// fallback), verified against a digest from the code host or the deployment before it is
// run as its own extractor into deps/git. Only Windows plans reach it; it stays buildable
// here so its rules are tested.
#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "base/core/core.h"
#include "base/json/limited.h"
#include "drivers/launch/cli_path.h"
#include "features/deps/deps.h"

namespace tw::deps {

namespace {

using Json = nlohmann::json;

std::string fallback_url(const Deployment& d) { return d.github_download_base + std::string(kPortableGitFallbackPath); }

}  // namespace

std::optional<ReleaseAsset> release_asset_from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto name = v.find("name");
  auto url = v.find("browser_download_url");
  if (name == v.end() || url == v.end() || !name->is_string() || !url->is_string()) return std::nullopt;
  ReleaseAsset a{name->get<std::string>(), url->get<std::string>(), std::nullopt};
  Json release = {{"assets", Json::array({v})}};
  a.digest = listing_digest(release, a.name);
  return a;
}

std::optional<ReleaseAsset> choose_portable_git_asset(const std::vector<ReleaseAsset>& assets, std::string_view tag) {
  auto pick = [&](std::string_view t) -> std::optional<ReleaseAsset> {
    for (const auto& a : assets) {
      if (a.name.starts_with("PortableGit") && a.name.find(t) != std::string::npos && a.name.ends_with(".7z.exe")) return a;
    }
    return std::nullopt;
  };
  if (auto a = pick(tag)) return a;
  if (tag == "arm64") return pick("64-bit");
  return std::nullopt;
}

PortableGitSource portable_git_url(const std::optional<ProxyEnv>& proxy, const std::optional<std::string>& mirror_prefix,
                                   const Deployment& d) {
  PortableGitSource fallback{fallback_url(d), d.portable_git_sha256};
  if (mirror_prefix) return {*mirror_prefix + fallback.url, fallback.sha256};
  try {
    DownloadClient client = download_http_client(proxy);
    client.total_timeout = std::chrono::seconds(60);
    client.connect_timeout = std::chrono::seconds(60);
    std::string body;
    // The status is not looked at: any JSON answer is read, and one without assets falls
    // back like every other failure.
    body = download_to_memory(client, d.github_api_base + "/repos/git-for-windows/git/releases/latest", {});
    Json doc = tw::json::parse_limited(body);
    std::vector<ReleaseAsset> assets;
    if (doc.is_object() && doc.contains("assets") && doc["assets"].is_array()) {
      for (const auto& v : doc["assets"]) {
        if (auto a = release_asset_from_json(v)) assets.push_back(*a);
      }
    }
    std::string tag = arch_name() == "aarch64" ? "arm64" : "64-bit";
    if (auto chosen = choose_portable_git_asset(assets, tag)) return {chosen->browser_download_url, chosen->digest};
  } catch (const std::exception& e) {
    log_line("[deps]", std::string("release list unreadable, the known download is used: ") + e.what());
  }
  return fallback;
}

void install_portable_git(EventSink& events, std::string_view id, const std::optional<ProxyEnv>& proxy,
                          const fs::path& deps_folder, const std::optional<std::string>& mirror_prefix,
                          const Deployment& d, const fs::path& temp_file) {
  emit_dep_install(events, id, install_progress("downloading", "解析下载地址…"));
  PortableGitSource source = portable_git_url(proxy, mirror_prefix, d);
  std::string bytes = download_bytes(events, id, download_http_client(proxy), source.url);
  // The archive is a program we are about to run: it runs only when its digest matches one
  // that came from the code host or the deployment, never from the mirror.
  std::string got = sha256_hex(bytes);
  if (!source.sha256 || *source.sha256 != got) {
    throw AppError::io(source.sha256 ? "PortableGit 校验失败：期望 " + *source.sha256 + "，实得 " + got
                                     : std::string("PortableGit 缺少可信的校验和，已拒绝运行"));
  }
  {
    int fd = ::open(temp_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0) throw AppError::io(std::string("写临时文件失败: ") + std::strerror(errno));
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        throw AppError::io(std::string("写临时文件失败: ") + std::strerror(err));
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  emit_dep_install(events, id, install_progress("extracting"));
  const fs::path dest = deps_folder / "git";
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) throw AppError::io("创建目录失败: " + ec.message());
  platform::SpawnOptions o;
  o.program = temp_file.string();
  o.args = {"-y", "-o" + dest.string()};
  o.out = platform::Stdio::kNull;
  o.err = platform::Stdio::kNull;
  platform::RunOutput r;
  try {
    r = platform::run_to_completion(std::move(o), std::chrono::hours(1));
  } catch (const AppError& e) {
    throw AppError::io("解压启动失败: " + e.text());
  }
  fs::remove(temp_file, ec);
  if (!r.status.success()) {
    int code = r.status.code ? *r.status.code : -1;
    throw AppError::io("解压失败，退出码 " + std::to_string(code));
  }
  cli_path::ensure_process_path_entry(dest / "cmd");
  cli_path::persist_user_path_entry(dest / "cmd");
}

}  // namespace tw::deps
