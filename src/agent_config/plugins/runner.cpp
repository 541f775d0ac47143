// The plugin CLI runner. Output goes to files rather than pipes: nothing needs it while
// the CLI runs, and a CLI that prints a lot never blocks on a full pipe.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent_config/plugins/plugins.h"
#include "base/core/core.h"
#include "base/text/text.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/run_to_files.h"

namespace tw::plugins {

namespace fs = std::filesystem;

namespace {

// An open file without a name: nobody else can open it and nothing is left behind,
// whatever way the run ends.
class TempFile {
 public:
  explicit TempFile(std::string_view what) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // A file system without O_TMPFILE: a named file, unlinked at once.
      std::string name = (dir / "tarnwheel-plugin-XXXXXX").string();
      fd_ = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd_ >= 0) ::unlink(name.c_str());
    }
    if (fd_ < 0) throw AppError::io("create " + std::string(what) + " tempfile: " + std::strerror(errno));
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }

  // The whole file; false when it cannot be read.
  bool read_all(std::string& out) const {
    out.clear();
    char buf[65536];
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  int fd_ = -1;
};

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

std::string plugin_cli_stem(const fs::path& program) {
  std::string stem = program.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) return "cli";
  return stem;
}

std::string run_plugin_cli(const PluginRun& run) {
  TempFile out("stdout");
  TempFile err("stderr");
  platform::SpawnOptions o;
  o.program = run.program.string();
  o.args = run.args;
  if (run.cwd) o.cwd = *run.cwd;
  o.in = platform::Stdio::kNull;
  o.new_process_group = true;
  o.guard = run.guard;
  platform::RunOutput r = platform::run_to_files(o, run.timeout, out.fd(), err.fd());
  const std::string command = plugin_cli_stem(run.program) + " " + joined(run.args);
  if (r.timed_out) {
    auto secs = std::chrono::ceil<std::chrono::seconds>(run.timeout).count();
    throw AppError::internal(command + " 超过 " + std::to_string(secs) + " 秒未完成，已结束");
  }
  if (!r.status.success()) {
    std::string text;
    if (!err.read_all(text)) text.clear();
    throw AppError::internal(command + " failed: " + std::string(helpers::trim_unicode(lossy_utf8(text))));
  }
  std::string text;
  if (!out.read_all(text)) throw AppError::io(std::string("read stdout tempfile: ") + std::strerror(errno));
  return lossy_utf8(text);
}

std::string positional_arg(std::string_view value, std::string_view what) {
  if (value.empty() || value.front() == '-') throw AppError::invalid(std::string(what) + std::string(value));
  return std::string(value);
}

std::string plugin_id_arg(std::string_view id) { return positional_arg(id, "非法的插件 id:"); }
std::string plugin_scope_arg(std::string_view scope) { return positional_arg(scope, "非法的安装范围:"); }

}  // namespace tw::plugins
