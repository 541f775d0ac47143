// Installing one plugin: recognising the source, fetching and unpacking remote ones, and
// placing the plugin root under managed/<name> through a staging folder, so a failure
// never leaves the earlier copy missing or half replaced.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iomanip>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"
#include "base/http/http.h"
#include "base/text/text.h"
#include "drivers/kimi/plugins/internal.h"

namespace tw::kimi {

namespace asio = boost::asio;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !is_valid_utf8(v)) return {};
  return v;
}

std::vector<std::string> split_keep_empty(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The host (lower-cased, without port or user part) and path of an http(s) URL; none for
// anything else.
struct UrlParts {
  std::string host;
  std::string path;
};
std::optional<UrlParts> parse_http_url(std::string_view s) {
  std::string_view rest;
  if (s.starts_with("https://")) {
    rest = s.substr(8);
  } else if (s.starts_with("http://")) {
    rest = s.substr(7);
  } else {
    return std::nullopt;
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    authority = authority.substr(0, authority.find(']') + 1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  std::string host = lower(authority);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  return UrlParts{host, std::string(path)};
}

// Kimi Code's maker: its web domains (and their sub-domains, the plugin registry among
// them) and its GitHub organisations.
constexpr std::string_view kVendorDomains[] = {"kimi.com", "moonshot.cn"};
constexpr std::string_view kVendorGithubOrgs[] = {"moonshotai", "kimi-code"};
constexpr std::string_view kNpmHosts[] = {"www.npmjs.com", "npmjs.com"};

bool host_in_domain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

std::string random_suffix() {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  std::ostringstream ss;
  ss << std::hex << ::getpid() << '-' << rd() << '-' << counter++;
  return ss.str();
}

// One placement at a time: two installs of the same name must not swap folders together,
// and the registry write follows the swap.
std::mutex& placement_mutex() {
  static std::mutex m;
  return m;
}

// The install's working folder, removed with everything in it when the install ends.
class WorkDir {
 public:
  WorkDir() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) throw AppError::io("创建临时目录: " + ec.message());
    std::string tmpl = (tmp / "tarnwheel-kimi-plugin-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw AppError::io(std::string("创建临时目录: ") + std::strerror(errno));
    path_ = tmpl;
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

std::string kimi_marketplace_url() {
  std::string v = env_text("KIMI_CODE_PLUGIN_MARKETPLACE_URL");
  if (!v.empty()) return v;
  return "https://www.kimi.com/api/plugins/marketplace";
}

KimiPluginSettings kimi_plugin_settings() {
  KimiPluginSettings s;
  s.marketplace_url = kimi_marketplace_url();
  if (auto v = env_text("TARNWHEEL_KIMI_PLUGIN_ARCHIVE_URL"); !v.empty()) {
    while (!v.empty() && v.back() == '/') v.pop_back();
    s.archive_base_url = v;
  }
  return s;
}

SourceForm plugin_source_form(std::string_view t, std::string_view github_host) {
  for (std::string_view scheme : {"https://", "http://"}) {
    std::string prefix = std::string(scheme) + std::string(github_host) + "/";
    if (t.starts_with(prefix)) return SourceForm::kGithub;
  }
  if (t.starts_with("http://") || t.starts_with("https://")) return SourceForm::kWeb;
  return SourceForm::kLocal;
}

GithubPluginSource parse_github_plugin_url(std::string_view url, std::string_view github_host) {
  std::string s(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.size() > 3 && s.ends_with(".git")) s.resize(s.size() - 4);
  std::string rest;
  for (std::string_view scheme : {"https://", "http://"}) {
    std::string prefix = std::string(scheme) + std::string(github_host) + "/";
    if (s.starts_with(prefix)) {
      rest = s.substr(prefix.size());
      break;
    }
    if (scheme == "http://") throw AppError::invalid("不是 GitHub URL: " + s);
  }
  auto seg = split_keep_empty(rest, '/');
  auto unrecognised = [&] { return AppError::invalid("无法识别的 GitHub URL 格式: " + s); };
  auto join_from = [&](size_t i) {
    std::string out;
    for (size_t k = i; k < seg.size(); ++k) out += (k > i ? "/" : "") + seg[k];
    return out;
  };
  GithubPluginSource g;
  if (seg.size() == 2) {
    g.ref = "HEAD";
  } else if (seg.size() >= 4 && seg[2] == "tree") {
    g.ref = join_from(3);
  } else if (seg.size() >= 5 && seg[2] == "releases" && seg[3] == "tag") {
    g.ref = join_from(4);
  } else if (seg.size() >= 4 && seg[2] == "commit") {
    g.ref = seg[3];
  } else {
    throw unrecognised();
  }
  g.owner = seg[0];
  g.repo = seg[1];
  // Empty or dot segments would make the archive URL name another path of the host.
  auto bad = [](const std::string& x) { return x.empty() || x == "." || x == ".."; };
  if (bad(g.owner) || bad(g.repo)) throw unrecognised();
  for (const auto& piece : split_keep_empty(g.ref, '/'))
    if (bad(piece)) throw unrecognised();
  return g;
}

std::string github_archive_url(const GithubPluginSource& s, std::string_view base) {
  std::string ref;
  auto pieces = split_keep_empty(s.ref, '/');
  for (size_t i = 0; i < pieces.size(); ++i) ref += (i ? "/" : "") + http::encode_path_segment(pieces[i]);
  return std::string(base) + "/" + http::encode_path_segment(s.owner) + "/" + http::encode_path_segment(s.repo) +
         "/tar.gz/" + ref;
}

std::string classify_plugin_trust(std::string_view source, std::string_view github_host) {
  auto url = parse_http_url(source);
  if (!url) return "third-party";
  std::string gh = lower(github_host);
  if (url->host == gh || url->host == "www." + gh) {
    auto segs = split_keep_empty(url->path, '/');
    std::string org = segs.size() > 1 ? lower(segs[1]) : "";
    for (auto o : kVendorGithubOrgs)
      if (org == o) return "kimi-official";
    return "curated";
  }
  for (auto d : kVendorDomains)
    if (host_in_domain(url->host, d)) return "kimi-official";
  for (auto h : kNpmHosts)
    if (url->host == h) return "curated";
  return "third-party";
}

fs::path find_extracted_plugin_root(const fs::path& extracted) {
  try {
    if (read_kimi_plugin_manifest(extracted)) return extracted;
  } catch (const std::exception&) {
    // An unusable manifest at the top: the search goes on in the sub-folders.
  }
  std::error_code ec;
  fs::directory_iterator it(extracted, ec);
  if (ec) throw AppError::io("read " + detail::path_text(extracted) + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw AppError::io(ec.message());
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || st.type() != fs::file_type::directory) continue;
    if (it->path().filename() == "__MACOSX") continue;
    return it->path();
  }
  if (ec) throw AppError::io(ec.message());
  throw AppError::invalid("提取目录 " + detail::path_text(extracted) + " 中未找到任何子目录");
}

void copy_plugin_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) throw AppError::io("create " + detail::path_text(to) + ": " + ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) throw AppError::io("read " + detail::path_text(from) + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw AppError::io("read entry: " + ec.message());
    fs::path src = it->path();
    fs::path dst = to / src.filename();
    std::error_code sec;
    auto st = fs::symlink_status(src, sec);
    if (sec) throw AppError::io("read entry: " + sec.message());
    if (st.type() == fs::file_type::directory) {
      copy_plugin_tree(src, dst);
    } else if (st.type() == fs::file_type::regular) {
      std::error_code cec;
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing, cec);
      if (cec)
        throw AppError::io("copy " + detail::path_text(src) + " → " + detail::path_text(dst) + ": " + cec.message());
    } else if (st.type() == fs::file_type::symlink) {
      throw AppError::invalid("插件中含有链接，已拒绝: " + detail::path_text(src));
    } else {
      throw AppError::invalid("插件中含有特殊文件，已拒绝: " + detail::path_text(src));
    }
  }
  if (ec) throw AppError::io("read entry: " + ec.message());
}

InstalledEntry install_kimi_plugin_from_dir(const fs::path& root, const std::string& source,
                                            const KimiPluginManifest& manifest) {
  std::string trust = classify_plugin_trust(source);
  fs::path managed = kimi_managed_plugins_dir();
  fs::path dest = managed / manifest.name;
  std::lock_guard lock(placement_mutex());
  std::error_code ec;
  fs::create_directories(managed, ec);
  if (ec) throw AppError::io("create " + detail::path_text(managed) + ": " + ec.message());
  // Staging and retired folders start with "." so they never look like plugins; names are
  // checked manifest names, so they never leave the managed folder.
  fs::path staging = managed / (".staging-" + manifest.name + "-" + random_suffix());
  fs::path retired = managed / (".old-" + manifest.name + "-" + random_suffix());
  try {
    copy_plugin_tree(root, staging);
  } catch (...) {
    fs::remove_all(staging, ec);
    throw;
  }
  bool had_old = fs::exists(fs::symlink_status(dest, ec));
  if (had_old) {
    fs::rename(dest, retired, ec);
    if (ec) {
      std::error_code ignore;
      fs::remove_all(staging, ignore);
      throw AppError::io("清理旧目录 " + detail::path_text(dest) + ": " + ec.message());
    }
  }
  fs::rename(staging, dest, ec);
  if (ec) {
    std::error_code ignore;
    if (had_old) fs::rename(retired, dest, ignore);
    fs::remove_all(staging, ignore);
    throw AppError::io("create " + detail::path_text(dest) + ": " + ec.message());
  }
  InstalledEntry entry;
  try {
    entry = register_installed_plugin(manifest.name, source, manifest.version, trust);
  } catch (...) {
    // Put the earlier copy back so folder and registry keep agreeing.
    std::error_code ignore;
    if (had_old) {
      fs::remove_all(dest, ignore);
      fs::rename(retired, dest, ignore);
    }
    throw;
  }
  if (had_old) fs::remove_all(retired, ec);
  return entry;
}

std::string rfc3339_utc_now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    int digits = nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
    long long v = digits == 3 ? nanos / 1000000 : digits == 6 ? nanos / 1000 : nanos;
    std::snprintf(frac, sizeof frac, ".%0*lld", digits, v);
    out += frac;
  }
  return out + "+00:00";
}

asio::awaitable<void> download_plugin_archive(std::string url, fs::path file, KimiPluginSettings settings) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw AppError::io("写入 " + detail::path_text(file) + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  http::Client client(co_await asio::this_coro::executor);
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", "tarnwheel/0.1"}};
  req.connect_timeout = settings.connect_timeout;
  req.idle_timeout = settings.idle_timeout;
  req.follow_redirects = true;
  uint64_t total = 0;
  bool too_big = false;
  std::string write_error;
  http::Response res;
  try {
    res = co_await client.stream(req, [&](std::string_view chunk) {
      total += chunk.size();
      if (total > settings.max_download_bytes) {
        too_big = true;
        return false;
      }
      while (!chunk.empty()) {
        ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          write_error = std::strerror(errno);
          return false;
        }
        chunk.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    });
  } catch (const http::TransportError& e) {
    throw AppError::io("下载 " + url + ": " + e.what());
  }
  if (res.status < 200 || res.status > 299) throw AppError::io("下载 " + url + " 失败: HTTP " + res.status_text);
  if (too_big)
    throw AppError::io("下载 " + url + ": 超过大小上限 (" + std::to_string(settings.max_download_bytes >> 20) + " MiB)");
  if (!write_error.empty()) throw AppError::io("写入 " + detail::path_text(file) + ": " + write_error);
}

namespace {
template <class F>
asio::awaitable<InstalledEntry> on_blocking(asio::any_io_executor blocking, F f) {
  auto body = [f = std::move(f)]() -> asio::awaitable<InstalledEntry> { co_return f(); };
  InstalledEntry entry = co_await asio::co_spawn(blocking, std::move(body), asio::use_awaitable);
  co_return entry;
}
}  // namespace

asio::awaitable<InstalledEntry> kimi_install_plugin(std::string source_in, KimiPluginSettings settings,
                                                    asio::any_io_executor blocking) {
  std::string source(helpers::trim_unicode(source_in));
  SourceForm form = plugin_source_form(source, settings.github_web_host);
  if (form == SourceForm::kLocal) {
    auto local = [source] {
      fs::path root(source);
      std::error_code ec;
      (void)fs::status(root, ec);
      if (ec) throw AppError::not_found("安装来源不存在: " + source);
      auto manifest = read_kimi_plugin_manifest(root);
      if (!manifest) throw AppError::invalid("路径中未找到 kimi.plugin.json: " + detail::path_text(root));
      return install_kimi_plugin_from_dir(root, source, *manifest);
    };
    // Named values, not temporaries, around co_await: GCC 12 destroys some temporaries of a
    // co_await expression twice.
    InstalledEntry entry = co_await on_blocking(blocking, std::move(local));
    co_return entry;
  }
  std::string url;
  if (form == SourceForm::kGithub) {
    url = github_archive_url(parse_github_plugin_url(source, settings.github_web_host), settings.archive_base_url);
  } else {
    url = source;
  }
  auto work = std::make_shared<WorkDir>();
  bool tar = form == SourceForm::kGithub;
  fs::path archive = work->path() / (tar ? "archive.tar.gz" : "archive.zip");
  co_await download_plugin_archive(url, archive, settings);
  auto place = [work, tar, archive, source, settings] {
    fs::path extracted = work->path() / "extracted";
    std::error_code ec;
    fs::create_directories(extracted, ec);
    if (ec) throw AppError::io("创建提取目录: " + ec.message());
    if (tar) {
      extract_plugin_tar_gz(archive, extracted, settings.extract);
    } else {
      extract_plugin_zip(archive, extracted, settings.extract);
    }
    fs::path root = find_extracted_plugin_root(extracted);
    auto manifest = read_kimi_plugin_manifest(root);
    if (!manifest) throw AppError::invalid("归档中未找到 kimi.plugin.json");
    return install_kimi_plugin_from_dir(root, source, *manifest);
  };
  InstalledEntry entry = co_await on_blocking(blocking, std::move(place));
  co_return entry;
}

}  // namespace tw::kimi
