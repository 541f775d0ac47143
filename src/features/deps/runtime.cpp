// Python versions through uv and Node.js versions through the standalone pnpm: listing what
// is installed and what can be installed, and the operations that install, remove or select
// a version with their output as "dep/version/{id}" progress. Every manager run is bounded
// and killed with its group past the bound; output is decoded lossily to its end.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/core/core.h"
#include "base/text/text.h"
#include "drivers/launch/cli_path.h"
#include "features/deps/deps.h"

namespace tw::deps {

namespace asio = boost::asio;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

const char* program_of(std::string_view id) {
  if (id == "uv") return "uv";
  if (id == "pnpm") return "pnpm";
  return nullptr;
}

void emit_version(EventSink& events, std::string_view id, DepInstallProgress p) {
  try {
    events.emit_ordered("dep/version/" + std::string(id), to_json(p));
  } catch (const std::exception& e) {
    log_line("[deps]", std::string("dep/version not sent: ") + e.what());
  }
}

}  // namespace

nlohmann::ordered_json to_json(const RuntimeVersion& v) {
  nlohmann::ordered_json j;
  j["version"] = v.version;
  j["installed"] = v.installed;
  j["isDefault"] = v.is_default;
  j["path"] = v.path ? nlohmann::ordered_json(*v.path) : nlohmann::ordered_json(nullptr);
  j["sizeBytes"] = v.size_bytes ? nlohmann::ordered_json(*v.size_bytes) : nlohmann::ordered_json(nullptr);
  return j;
}

std::optional<std::string> extract_dotted_version(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && !is_digit(text[b])) ++b;
  if (b == text.size()) return std::nullopt;
  size_t e = b;
  while (e < text.size() && (is_digit(text[e]) || text[e] == '.')) ++e;
  std::string_view run = text.substr(b, e - b);
  if (run.find('.') == std::string_view::npos) return std::nullopt;
  return std::string(run);
}

int compare_dotted_versions(std::string_view a, std::string_view b) {
  auto numbers = [](std::string_view s) {
    std::vector<uint64_t> out;
    size_t start = 0;
    while (true) {
      size_t dot = s.find('.', start);
      std::string_view piece = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      uint64_t n = 0;
      bool overflow = false;
      for (char c : piece) {
        if (!is_digit(c)) break;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) {
          overflow = true;
          break;
        }
        n = n * 10 + d;
      }
      out.push_back(overflow ? 0 : n);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return out;
  };
  auto x = numbers(a), y = numbers(b);
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

void sort_newest_first(std::vector<RuntimeVersion>& list) {
  std::stable_sort(list.begin(), list.end(), [](const RuntimeVersion& a, const RuntimeVersion& b) {
    return compare_dotted_versions(a.version, b.version) > 0;
  });
}

std::vector<RuntimeVersion> parse_uv_python_lines(std::string_view output) {
  std::vector<RuntimeVersion> out;
  for_each_line(output, [&](std::string_view line, size_t) {
    if (helpers::trim_ascii(line).empty()) return;
    auto v = extract_dotted_version(line);
    if (!v) return;
    RuntimeVersion r;
    r.version = *v;
    r.installed = true;
    auto w = words(line);
    if (!w.empty() && (w.back().find('/') != std::string_view::npos || w.back().find('\\') != std::string_view::npos)) {
      r.path = std::string(w.back());
    }
    out.push_back(std::move(r));
  });
  return out;
}

namespace {

// Walks with descriptors relative to the folder being read (no path rebuilt per entry) and
// takes the entry type from readdir where the file system gives it, as du does.
uint64_t size_under(int dir_fd) {
  DIR* d = ::fdopendir(dir_fd);
  if (!d) {
    ::close(dir_fd);
    return 0;
  }
  uint64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    unsigned char type = e->d_type;
    struct stat st {};
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_REG) {
      total += static_cast<uint64_t>(st.st_size);
    } else if (type == DT_DIR) {
      // Links add nothing and are not followed: O_NOFOLLOW refuses one raced in.
      int sub = ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) total += size_under(sub);
    }
  }
  ::closedir(d);
  return total;
}

}  // namespace

uint64_t dir_size_bytes(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return size_under(fd);
}

std::vector<RuntimeVersion> merge_remote_versions(std::vector<RuntimeVersion> remote,
                                                  const std::vector<RuntimeVersion>& installed) {
  std::vector<RuntimeVersion> out;
  std::set<std::string> seen;
  for (const auto& i : installed) seen.insert(i.version);
  for (auto& r : remote) {
    if (!seen.insert(r.version).second) continue;
    r.installed = false;
    r.is_default = false;
    r.path.reset();
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> uv_python_args(std::string_view action, std::string_view version, bool set_default) {
  std::string v(version);
  if (action == "list") return {"python", "list", "--only-installed"};
  if (action == "remote") return {"python", "list"};
  if (action == "install") {
    if (set_default) return {"python", "install", v, "--default", "--preview"};
    return {"python", "install", v};
  }
  if (action == "uninstall") return {"python", "uninstall", v};
  return {};
}

std::vector<std::string> pnpm_node_args(std::string_view action, std::string_view version, bool) {
  std::string v(version);
  if (action == "remote") return {"env", "list", "--remote"};
  if (action == "install") return {"runtime", "set", "node", v, "-g"};
  if (action == "uninstall") return {"env", "remove", "--global", v};
  return {};
}

std::string version_manager_capture(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout) {
  const std::string name(program);
  auto found = cli_path::find_on_path(name);
  if (!found) throw AppError::internal("未找到 " + name + "，请确认已安装并在 PATH 中");
  platform::SpawnOptions o;
  o.program = found->string();
  o.args = args;
  platform::RunOutput r;
  try {
    r = platform::run_to_completion(std::move(o), timeout);
  } catch (const AppError& e) {
    throw AppError::internal(name + " 执行失败: " + e.text());
  }
  if (r.timed_out) throw AppError::internal(name + " 执行失败: 超过 " + std::to_string(timeout.count() / 1000) + " 秒未结束");
  if (r.status.success()) return lossy_utf8(r.out);
  std::string err = lossy_utf8(r.err);
  if (name == "pnpm") {
    std::string low = err;
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (err.find("not installed") != std::string::npos || low.find("self-managed") != std::string::npos) {
      throw AppError::internal("pnpm env 需独立版 pnpm；当前疑似经 npm 安装，请用官方脚本重装 pnpm");
    }
  }
  if (!helpers::trim_ascii(err).empty()) throw AppError::internal(err);
  int code = r.status.code ? *r.status.code : (r.status.signal ? 128 + *r.status.signal : -1);
  throw AppError::internal(name + " 退出码 " + std::to_string(code));
}

std::vector<RuntimeVersion> list_installed_versions(std::string_view id) {
  if (id == "uv") {
    std::vector<RuntimeVersion> list = parse_uv_python_lines(version_manager_capture("uv", uv_python_args("list", "", false)));
    for (auto& v : list) {
      if (!v.path || !fs::path(*v.path).has_parent_path()) continue;
      // uv keeps an interpreter in <install>/bin on this platform: the install is what counts.
      fs::path dir = fs::path(*v.path).parent_path();
      if (dir.filename() == "bin" && dir.has_parent_path()) dir = dir.parent_path();
      v.size_bytes = dir_size_bytes(dir);
    }
    sort_newest_first(list);
    return list;
  }
  if (id == "pnpm") {
    auto node = cli_path::find_on_path("node");
    if (!node) return {};
    auto out = run_version_probe(*node, {}, kListingTimeout);
    if (!out) return {};
    auto v = extract_version(*out);
    if (!v) return {};
    RuntimeVersion r;
    r.version = *v;
    r.installed = true;
    r.is_default = true;
    return {r};
  }
  throw AppError::not_found("runtime " + std::string(id));
}

std::vector<RuntimeVersion> list_remote_versions(std::string_view id) {
  const char* program = program_of(id);
  if (!program) throw AppError::not_found("runtime " + std::string(id));
  std::string out = version_manager_capture(program, id == "uv" ? uv_python_args("remote", "", false)
                                                                 : pnpm_node_args("remote", "", false));
  std::vector<RuntimeVersion> installed;
  try {
    installed = list_installed_versions(id);
  } catch (const std::exception& e) {
    log_line("[deps]", "installed versions of " + std::string(id) + " unreadable: " + e.what());
  }
  std::vector<RuntimeVersion> remote;
  if (id == "uv") {
    remote = parse_uv_python_lines(out);
  } else {
    for_each_line(out, [&](std::string_view line, size_t) {
      if (auto v = extract_dotted_version(line)) remote.push_back(RuntimeVersion{*v, false, false, std::nullopt, std::nullopt});
    });
  }
  std::vector<RuntimeVersion> merged = merge_remote_versions(std::move(remote), installed);
  sort_newest_first(merged);
  return merged;
}

std::optional<ProgressText> version_progress_text(std::string_view raw) {
  std::string_view line = helpers::trim_ascii(raw);
  if (line.empty()) return std::nullopt;
  ProgressText p;
  constexpr std::string_view kDownloading = "Downloading ";
  if (line.starts_with(kDownloading)) {
    auto w = words(line.substr(kDownloading.size()));
    std::string name;
    if (!w.empty()) {
      std::string_view word = w.front();
      size_t b = 0;
      while (b < word.size() && !is_digit(word[b])) ++b;
      size_t e = b;
      while (e < word.size() && (is_digit(word[e]) || word[e] == '.')) ++e;
      std::string_view run = word.substr(b, e - b);
      name = b < word.size() && run.find('.') != std::string_view::npos ? std::string(word.substr(0, e)) : std::string(word);
    }
    std::optional<std::string> size;
    size_t open = line.find('(');
    if (open != std::string_view::npos) {
      size_t close = line.find(')', open + 1);
      if (close != std::string_view::npos) {
        std::string_view inner = line.substr(open + 1, close - open - 1);
        bool digit = std::any_of(inner.begin(), inner.end(), is_digit);
        if (digit && inner.find('B') != std::string_view::npos) size = std::string(inner);
      }
    }
    if (!name.empty() && size) p.text = "下载 " + name + " · " + *size;
    else if (!name.empty()) p.text = "下载 " + name;
    else if (size) p.text = "下载 " + *size;
    else p.text = "下载中…";
  } else if (line.starts_with("Installed ")) {
    p.text = "安装完成";
  } else {
    p.text = std::string(line);
  }
  for (size_t i = line.find('%'); i != std::string_view::npos; i = line.find('%', i + 1)) {
    size_t b = i;
    while (b > 0 && is_digit(line[b - 1])) --b;
    if (b == i) continue;
    std::string_view digits = line.substr(b, i - b);
    uint64_t n = 0;
    bool fits = digits.size() <= 10;
    for (char c : digits) n = n * 10 + static_cast<uint64_t>(c - '0');
    if (!fits || n > UINT32_MAX) continue;
    p.percent = static_cast<uint8_t>(std::min<uint64_t>(n, 100));
    break;
  }
  return p;
}

void version_manager_run(EventSink& events, std::string_view id, std::string_view action, std::string_view version,
                         bool set_default, const std::optional<ProxyEnv>& proxy, std::chrono::milliseconds timeout) {
  auto event = [&](std::string phase) {
    DepInstallProgress p = install_progress(std::move(phase));
    p.version = std::string(version);
    return p;
  };
  auto failed = [&](std::string text) {
    DepInstallProgress p = event("failed");
    p.error = std::move(text);
    emit_version(events, id, p);
  };
  const char* program = program_of(id);
  if (!program) return failed("不支持的 runtime: " + std::string(id));
  auto found = cli_path::find_on_path(program);
  if (!found) return failed(std::string("未找到 ") + program + "，请确认已安装并在 PATH 中");
  std::vector<std::string> args =
      id == "uv" ? uv_python_args(action, version, set_default) : pnpm_node_args(action, version, set_default);
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  DepInstallProgress start = event("running");
  start.line = line;
  emit_version(events, id, start);

  platform::SpawnOptions o;
  o.program = found->string();
  o.args = args;
  o.in = platform::Stdio::kNull;
  agent_io::apply_dependency_proxy_env(o.env, proxy);
  asio::io_context ioc;
  std::optional<platform::ChildProcess> child;
  try {
    child.emplace(platform::ChildProcess::spawn(o, ioc.get_executor()));
  } catch (const AppError& e) {
    std::string t = e.text();
    if (auto c = t.find(": "); t.starts_with("spawn ") && c != std::string::npos) t = t.substr(c + 2);
    return failed("启动失败: " + t);
  }
  auto out = platform::err_no_stdout(child->stdout_pipe);
  auto err = platform::err_no_stderr(child->stderr_pipe);

  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<bool, std::string>> lines;
    int open = 2;
  } q;
  auto reader = [&q](asio::posix::stream_descriptor& pipe, bool is_err) {
    std::string pending;
    char buf[8192];
    auto push = [&](std::string_view l) {
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      std::lock_guard lock(q.mu);
      q.lines.emplace_back(is_err, lossy_utf8(l));
      q.cv.notify_one();
    };
    for (;;) {
      boost::system::error_code ec;
      size_t n = pipe.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) break;
      pending.append(buf, n);
      size_t s = 0;
      for (size_t nl; (nl = pending.find('\n', s)) != std::string::npos; s = nl + 1) push(std::string_view(pending).substr(s, nl - s));
      pending.erase(0, s);
    }
    if (!pending.empty()) push(pending);
    std::lock_guard lock(q.mu);
    --q.open;
    q.cv.notify_one();
  };
  std::thread out_reader([&] { reader(out, false); });
  std::thread err_reader([&] { reader(err, true); });
  std::deque<std::string> tail;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    std::unique_lock lock(q.mu);
    auto ready = [&] { return !q.lines.empty() || q.open == 0; };
    if (timed_out) {
      q.cv.wait(lock, ready);
    } else if (!q.cv.wait_until(lock, deadline, ready)) {
      // Past the bound: the whole group goes, which closes the pipes and ends the readers.
      timed_out = true;
      lock.unlock();
      child->kill_tree();
      continue;
    }
    if (q.lines.empty() && q.open == 0) break;
    auto [is_err, text] = std::move(q.lines.front());
    q.lines.pop_front();
    lock.unlock();
    if (is_err) {
      tail.push_back(text);
      if (tail.size() > 20) tail.pop_front();
    }
    if (auto p = version_progress_text(text)) {
      DepInstallProgress e = event("running");
      e.line = p->text;
      e.percent = p->percent;
      emit_version(events, id, e);
    }
  }
  out_reader.join();
  err_reader.join();
  platform::ExitStatus status = child->wait();
  if (timed_out) return failed(std::string(program) + " 超过 " + std::to_string(timeout.count() / 1000) + " 秒未结束，已终止");
  if (status.success()) return emit_version(events, id, event("done"));
  std::string joined;
  for (size_t i = 0; i < tail.size(); ++i) joined += (i ? "\n" : "") + tail[i];
  if (!helpers::trim_ascii(joined).empty()) return failed(joined);
  int code = status.code ? *status.code : (status.signal ? 128 + *status.signal : -1);
  failed("退出码 " + std::to_string(code));
}

}  // namespace tw::deps
