#include "features/default_workspace/default_workspace.h"
#include "git/ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "store/settings.h"

namespace tw::default_workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadmeZh =
    "# 欢迎使用 TarnWheel 👋\n"
    "\n"
    "这是一个**示例工作区**,帮助你快速上手 TarnWheel —— Claude Code CLI 的图形化外壳。"
    "这里的一切都可以随意修改,也可以直接删除。\n"
    "\n"
    "## 你将学到\n"
    "\n"
    "- 打开工作区、新建任务并发送消息\n"
    "- 浏览目录树,查看与编辑文件\n"
    "- 切换模型、思考深度与执行权限\n"
    "- 分支与变更审查(diff)\n"
    "- 各个设置页分别做什么\n"
    "\n"
    "## 试一试\n"
    "\n"
    "1. 在左侧把这个文件夹作为工作区打开(引导会带你完成)\n"
    "2. 新建一个任务,发出第一条消息,例如「介绍一下这个工作区里有什么」\n"
    "3. 打开文件面板,打开本文件,改一行并保存,然后在「审查」里看到这处变更\n"
    "\n"
    "> 提示:所有与模型的交互都在本机的 claude CLI 子进程里运行;"
    "首次使用请在「设置 → 模型供应商」里配置密钥。\n"
    "\n"
    "祝你用得顺手!\n";

constexpr std::string_view kGitignoreZh =
    "# 示例工作区忽略项\n"
    "node_modules/\n"
    ".DS_Store\n"
    "*.log\n";

constexpr std::string_view kHelloPyZh =
    "# 一个最小示例脚本:引导里用来演示「目录树 / 查看 / 编辑文件」。\n"
    "def greet(name: str) -> str:\n"
    "    return f\"Hello, {name}! 欢迎使用 TarnWheel。\"\n"
    "\n"
    "\n"
    "if __name__ == \"__main__\":\n"
    "    print(greet(\"World\"))\n";

constexpr std::string_view kNotesZh =
    "# 笔记\n"
    "\n"
    "这是示例工作区里的第二个文件,用来让目录树呈现「多文件 + 子目录」的样子。\n"
    "\n"
    "- 可以在这里记录待办\n"
    "- 也可以让 AI 帮你整理\n";

// The same example for a window in English.
constexpr std::string_view kReadmeEn =
    "# Welcome to TarnWheel 👋\n"
    "\n"
    "This is an **example workspace** to get you started with TarnWheel, the graphical shell of "
    "the Claude Code CLI. Change anything here as you like, or delete it.\n"
    "\n"
    "## What you will learn\n"
    "\n"
    "- Opening a workspace, creating a task and sending a message\n"
    "- Browsing the folder tree, viewing and editing files\n"
    "- Switching the model, thinking depth and execution permission\n"
    "- Branches and change review (diff)\n"
    "- What each settings tab is for\n"
    "\n"
    "## Try it\n"
    "\n"
    "1. Open this folder as a workspace on the left (the guide helps you)\n"
    "2. Create a task and send it a first message, for example \"What is in this workspace?\"\n"
    "3. Open the file panel, open this file, change a line and save, then see the change under "
    "\"Review\"\n"
    "\n"
    "> Tip: all model interaction runs in a local claude CLI child process; on first use, set "
    "your key under \"Settings → Model Providers\".\n"
    "\n"
    "Enjoy!\n";

constexpr std::string_view kGitignoreEn =
    "# Ignored in the example workspace\n"
    "node_modules/\n"
    ".DS_Store\n"
    "*.log\n";

constexpr std::string_view kHelloPyEn =
    "# A minimal example script: the guide uses it to show the folder tree, viewing and editing.\n"
    "def greet(name: str) -> str:\n"
    "    return f\"Hello, {name}! Welcome to TarnWheel.\"\n"
    "\n"
    "\n"
    "if __name__ == \"__main__\":\n"
    "    print(greet(\"World\"))\n";

constexpr std::string_view kNotesEn =
    "# Notes\n"
    "\n"
    "The example workspace's second file, so that the folder tree shows several files and a subfolder.\n"
    "\n"
    "- Keep your to-dos here\n"
    "- Or let the AI tidy them up\n";

struct ExampleFiles {
  std::string_view readme, gitignore, hello_py, notes_name, notes;
};

const ExampleFiles& example_files(Lang lang) {
  static const ExampleFiles zh{kReadmeZh, kGitignoreZh, kHelloPyZh, "notes/笔记.md", kNotesZh};
  static const ExampleFiles en{kReadmeEn, kGitignoreEn, kHelloPyEn, "notes/notes.md", kNotesEn};
  return lang == Lang::en ? en : zh;
}

void create_dirs(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    throw AppError::io(std::string(what) + ": " +
                       (ec ? ec.message() : std::string(std::strerror(ENOTDIR))));
  }
}

}  // namespace

void write_seed_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out || !out.flush()) {
    throw AppError::io("write " + path.string() + ": " + std::strerror(errno));
  }
}

// The seeding shows nothing of the repository, so it is not scanned here.
void init_example_repo(const fs::path& folder) { git::create_example_repo(folder); }

namespace {

// Where the example is put together before it takes its place: a sibling, so that the
// one rename that publishes it stays within one file system.
fs::path staging_folder(const fs::path& data_dir) { return data_dir / ".ExampleWorkspace.partial"; }

void write_example_files(const fs::path& folder, Lang lang) {
  const ExampleFiles& files = example_files(lang);
  create_dirs(folder / "examples", "create examples dir");
  create_dirs(folder / "notes", "create notes dir");
  write_seed_file(folder / "README.md", files.readme);
  write_seed_file(folder / ".gitignore", files.gitignore);
  write_seed_file(folder / "examples/hello.py", files.hello_py);
  write_seed_file(folder / files.notes_name, files.notes);
}

void mark_seeded(store::Conn& c) {
  try {
    store::set_example_workspace_seeded(c, true);
  } catch (const std::exception& e) {
    log_line("[seed]", std::string("set seeded flag failed: ") + e.what());
  }
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Steps 1-3 of the start-up seeding: whether the example is still to be written.
bool example_wanted(store::Conn& c) {
  bool seeded = false;
  try {
    seeded = store::get_example_workspace_seeded(c);
  } catch (const std::exception& e) {
    log_line("[seed]", std::string("read seeded flag failed (skip seeding): ") + e.what());
    return false;
  }
  if (seeded) return false;
  std::vector<store::Workspace> workspaces;
  try {
    workspaces = store::list_workspaces(c);
  } catch (const std::exception& e) {
    log_line("[seed]", std::string("list_workspaces failed (skip seeding): ") + e.what());
    return false;
  }
  if (!workspaces.empty()) {
    mark_seeded(c);
    return false;
  }
  return true;
}

// Step 4: the example's folder, or none when the seeding failed (it is tried again at the
// next start, the flag staying unset).
std::optional<fs::path> write_example(const fs::path& data_dir, Lang lang) {
  try {
    return seed_example_workspace(data_dir, lang);
  } catch (const std::exception& e) {
    log_line("[seed]", std::string("seed_example_workspace failed (will retry next launch): ") + e.what());
    return std::nullopt;
  }
}

// Step 5.
void mark_example_seeded(store::Conn& c, const fs::path& folder) {
  mark_seeded(c);
  log_line("[seed]", "ExampleWorkspace seeded at " + folder.string());
}

}  // namespace

Lang language_of_locale(std::string_view locale) {
  return locale.starts_with("zh") || locale.starts_with("ZH") ? Lang::zh : Lang::en;
}

Lang seeding_language(store::Conn& c) {
  try {
    if (auto text = store::get_setting(c, "window_prefs")) {
      auto prefs = nlohmann::json::parse(*text, nullptr, false);
      if (prefs.is_object() && prefs.contains("locale") && prefs["locale"].is_string()) {
        const std::string locale = prefs["locale"].get<std::string>();
        if (locale == "zh" || locale == "en") return locale == "zh" ? Lang::zh : Lang::en;
      }
    }
  } catch (const std::exception& e) {
    log_line("[seed]", std::string("read window language failed (using the system's): ") + e.what());
  }
  // A first start has no window yet: its page will take the system's language, so does the example.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return language_of_locale(v);
  }
  return Lang::en;
}

fs::path seed_example_workspace(const fs::path& data_dir, Lang lang) {
  const fs::path folder = data_dir / "ExampleWorkspace";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec))) return folder;
  // The example appears whole or not at all: files, repository and commit are made in a
  // folder of their own, which then takes the example's name in one rename. Whoever looks
  // meanwhile (a command, the user, a start after a crash) never meets half a repository.
  const fs::path staging = staging_folder(data_dir);
  remove_quietly(staging);  // what a start that ended half-way left
  try {
    write_example_files(staging, lang);
  } catch (...) {
    remove_quietly(staging);
    throw;
  }
  try {
    init_example_repo(staging);
  } catch (const std::exception& e) {
    log_line("[seed]", std::string("git init for ExampleWorkspace failed (non-fatal): ") + e.what());
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    remove_quietly(staging);
    // Something took the name meanwhile: it counts as the example, as at step 1.
    if (err == EEXIST) return folder;
    throw AppError::io("publish " + folder.string() + ": " + std::strerror(err));
  }
  return folder;
}

void seed_workspaces_on_startup(store::Conn& c, const fs::path& data_dir) {
  if (!example_wanted(c)) return;
  if (auto folder = write_example(data_dir, seeding_language(c))) mark_example_seeded(c, *folder);
}

ExampleSeeding::~ExampleSeeding() {
  if (thread_.joinable()) thread_.join();
}

void ExampleSeeding::start(std::shared_ptr<store::StoreHandle> db, fs::path data_dir) {
  Lang lang = Lang::zh;
  {
    auto guard = db->lock();
    if (!example_wanted(*guard)) return;
    lang = seeding_language(*guard);
  }
  std::lock_guard lock(mu_);
  if (running_ || thread_.joinable()) return;  // once per process
  running_ = true;
  thread_ = std::thread([this, lang, db = std::move(db), data_dir = std::move(data_dir)] {
    try {
      if (auto folder = write_example(data_dir, lang)) mark_example_seeded(*db->lock(), *folder);
    } catch (const std::exception& e) {
      log_line("[seed]", std::string("seeding stopped: ") + e.what());
    }
    std::lock_guard lock(mu_);
    running_ = false;
    done_.notify_all();
  });
}

void ExampleSeeding::wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return !running_; });
}

store::Workspace default_workspace_dir(const fs::path& data_dir, store::Conn& c) {
  const fs::path folder = data_dir / "workspaces" / "default";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) {
    throw AppError::io("create default workspace dir: " +
                       (ec ? ec.message() : std::string(std::strerror(ENOTDIR))));
  }
  bool git = fs::exists(fs::symlink_status(folder / ".git", ec));
  return store::upsert_workspace(c, folder.filename().string(), folder.string(), git);
}

void register_commands(dispatch::Dispatcher& d, std::function<fs::path()> data_dir) {
  d.on_blocking("ensure_default_workspace", [data_dir](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("state");
    return [st, data_dir] {
      fs::path dir = data_dir();
      auto guard = st->db->lock();
      return dispatch::Reply::json_text(store::workspace_to_json(default_workspace_dir(dir, *guard)));
    };
  });
  // Asked for while the start-up seeding still runs, it waits for the seeding's end rather
  // than answer that there is no example; on the blocking pool, so nothing else waits.
  d.on_blocking("get_example_workspace_path", [data_dir](dispatch::Args& a) -> dispatch::SyncBody {
    auto seeding = a.app().try_state<ExampleSeeding>();
    return [data_dir, seeding]() -> nlohmann::json {
      if (seeding) seeding->wait();
      fs::path p = data_dir() / "ExampleWorkspace";
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(p, ec))) return nullptr;
      return nlohmann::json::parse(
          nlohmann::json(p.string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
  });
}

}  // namespace tw::default_workspace
