// The real window under a virtual X server paints its page whatever the locale, the input
// method and the session bus. Under a Chinese locale GTK takes XIM, which with no XIM server
// left the window its background only; the window takes GTK's own input module instead and
// says so once in the log, and leaves alone a module that works.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/private_bus.h"
#include "support/program.h"
#include "support/virtual_display.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  return out;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool locale_generated(const char* name) {
  locale_t l = newlocale(LC_ALL_MASK, name, nullptr);
  if (l) freelocale(l);
  return l != nullptr;
}

// The program with its window on a display, in an environment of the test's making; ended
// (its process group, by its pid) with the object.
class WindowedProgram {
 public:
  WindowedProgram(const std::map<std::string, std::string>& env, const fs::path& err_path)
      : err_path_(err_path) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      clearenv();
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      int devnull = open("/dev/null", O_RDWR);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(err, 2);
      execl(TW_PROGRAM, TW_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~WindowedProgram() {
    kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(50ms);
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, WNOHANG);
  }
  std::string stderr_text() const { return read_text(err_path_); }

 private:
  pid_t pid_ = -1;
  fs::path err_path_;
};

// The number of colours on the whole screen once the window has painted, waiting for it
// up to `limit`: the bare background and a window that draws nothing have one or two.
size_t colours_on_screen(const std::string& display, const fs::path& shot,
                         std::chrono::seconds limit) {
  size_t colours = 0;
  for (auto end = std::chrono::steady_clock::now() + limit;
       colours < 50 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(500ms);
    capture("DISPLAY=" + display + " import -window root " + shot.string() + " 2>/dev/null");
    const std::string count = capture("convert " + shot.string() + " -format %k info: 2>/dev/null");
    colours = count.empty() ? 0 : std::stoul(count);
  }
  return colours;
}

struct Case {
  const char* what;
  const char* lang;
  std::optional<std::string> gtk_im_module;
  std::optional<std::string> xmodifiers;
  bool session_bus;
  int starts;
  // What the window's one line about the input method says; empty: there is none.
  std::vector<std::string> said;
};

TEST(WindowInputMethod, PaintsUnderEveryLocaleAndInputMethodWithOrWithoutASessionBus) {
  if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  if (capture("command -v import").empty()) GTEST_SKIP() << "ImageMagick is not installed";
  if (!locale_generated("zh_CN.UTF-8")) {
    GTEST_SKIP()
        << "the zh_CN.UTF-8 locale is not generated on this machine (scripts/setup generates it)";
  }
  const std::string fell_back = "[window] the input method xim ";
  const std::string to_simple =
      " has no server, so the window types through gtk-im-context-simple: ";
  const Case cases[] = {
      {"Chinese, no XIM server, a session bus",
       "zh_CN.UTF-8",
       std::nullopt,
       std::nullopt,
       true,
       3,
       {fell_back + "(the locale's)" + to_simple +
        "no XIM server runs on this display (XMODIFIERS is not set)\n"}},
      {"Chinese, no XIM server, no session bus",
       "zh_CN.UTF-8",
       std::nullopt,
       std::nullopt,
       false,
       3,
       {fell_back + "(the locale's)" + to_simple +
        "no XIM server runs on this display (XMODIFIERS is not set)\n"}},
      {"XIM asked for by name, for a server that is not there",
       "zh_CN.UTF-8",
       "xim",
       "@im=fcitx",
       false,
       1,
       {fell_back + "(from GTK_IM_MODULE)" + to_simple +
        "no XIM server runs on this display (XMODIFIERS=@im=fcitx)\n"}},
      {"XIM with no server asked for",
       "C.UTF-8",
       "xim",
       "@im=none",
       false,
       1,
       {fell_back + "(from GTK_IM_MODULE)" + to_simple +
        "no XIM server is asked for (XMODIFIERS=@im=none)\n"}},
      {"GTK's own module asked for by name, which needs no server",
       "zh_CN.UTF-8",
       "gtk-im-context-simple",
       std::nullopt,
       false,
       1,
       {}},
      {"a module that needs no server, first in a list",
       "zh_CN.UTF-8",
       "not-installed:ipa",
       std::nullopt,
       false,
       1,
       {}},
      {"the plain locale, no session bus", "C.UTF-8", std::nullopt, std::nullopt, false, 2, {}},
  };
  const fs::path artifacts = fs::path(TW_SOURCE_DIR) / "tests" / "artifacts";
  fs::create_directories(artifacts);
  for (const Case& c : cases) {
    // One display for a case's starts: a display number given up and taken again at once
    // can still be refused to the next window.
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    for (int start = 1; start <= c.starts; ++start) {
      SCOPED_TRACE(std::string(c.what) + ", start " + std::to_string(start));
      TempDir root;
      std::optional<PrivateBus> bus;
      if (c.session_bus) bus.emplace();
      auto env = isolated_env(root.path());
      env["DISPLAY"] = display.name();
      for (const char* name :
           {"LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "GTK_IM_MODULE", "XMODIFIERS",
            "QT_IM_MODULE", "DBUS_SESSION_BUS_ADDRESS", "IBUS_ADDRESS"}) {
        env.erase(name);
      }
      env["LANG"] = c.lang;
      if (c.gtk_im_module) env["GTK_IM_MODULE"] = *c.gtk_im_module;
      if (c.xmodifiers) env["XMODIFIERS"] = *c.xmodifiers;
      if (bus) {
        ASSERT_FALSE(bus->address().empty()) << "dbus-run-session did not start";
        env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
      }
      WindowedProgram program(env, root.path() / "program.stderr");
      bool connected = false;
      for (int i = 0; i < 300 && !connected; ++i) {
        std::this_thread::sleep_for(200ms);
        connected = program.stderr_text().find("[shell] page connected") != std::string::npos;
      }
      ASSERT_TRUE(connected) << "the page never loaded:\n" << program.stderr_text();
      const fs::path shot = artifacts / "window-input-method.png";
      EXPECT_GE(colours_on_screen(display.name(), shot, 30s), 50u)
          << "the window shows its background only (tests/artifacts/window-input-method.png):\n"
          << program.stderr_text();
      const std::string err = program.stderr_text();
      size_t lines = 0;
      for (size_t at = err.find("[window] the input method"); at != std::string::npos;
           at = err.find("[window] the input method", at + 1)) {
        ++lines;
      }
      EXPECT_EQ(lines, c.said.size()) << err;
      for (const std::string& line : c.said)
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
      EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace tw::testing
