// open_agents_dir and reveal_agent_file: the desktop's file manager shows a family's
// agents folder, or a listed agent file with the file selected.
#include "agent_config/agents/family.h"
#include "agent_config/cli_arg/cli_arg.h"
#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/blocking.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "shell/shell.h"

namespace tw::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using agent_config::cli_arg;

namespace {

fs::path agents_user_dir(const AgentFamilies& families, store::CliKind kind,
                         const std::function<fs::path()>& default_user_dir) {
  auto it = families.find(kind);
  if (it != families.end() && it->second.user_dir) return it->second.user_dir();
  return default_user_dir();
}

}  // namespace

void register_agent_folder_commands(dispatch::Dispatcher& d, std::shared_ptr<const AgentFamilies> families,
                                    std::function<fs::path()> default_user_dir) {
  d.on_async("open_agents_dir", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    auto cli = cli_arg(a);
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      auto job = [families, cli, default_user_dir] {
        const fs::path dir = agents_user_dir(*families, cli, default_user_dir);
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw AppError::io("create_dir " + dir.string() + ": " + ec.message());
        if (!shell::open_with_system(dir.string())) throw AppError::io("open " + dir.string() + ": xdg-open could not be started");
        return true;
      };
      co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text("null");
    };
  });

  d.on_async("reveal_agent_file", [=](dispatch::Args& a) -> dispatch::AsyncBody {
    std::string path = a.text("path");
    dispatch::App* app = &a.app();
    return [=]() -> asio::awaitable<dispatch::Reply> {
      auto job = [path] {
        // Only a path: the folder fallback hands its parent to xdg-open, where a text like
        // "https://host/x" would open a web address instead.
        if (!fs::path(path).is_absolute()) throw AppError::invalid("reveal " + path + ": not an absolute path");
        if (!shell::reveal_in_folder(fs::path(path).lexically_normal().string())) {
          throw AppError::io("reveal " + path + ": the file manager could not be reached");
        }
        return true;
      };
      co_await dispatch::on_blocking(*app, job);
      co_return dispatch::Reply::json_text("null");
    };
  });
}

}  // namespace tw::agents
