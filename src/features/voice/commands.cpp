// The voice commands. This build has no speech engine: voice mode refuses to start and
// the speak commands refuse, while the settings and the model files are fully kept.
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/core/core.h"
#include "dispatch/blocking.h"
#include "dispatch/state.h"
#include "features/deps/deps.h"
#include "features/voice/voice.h"

namespace tw::voice {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

void emit_voice_state(EventSink& events, int64_t task_id, const std::string& error) {
  nlohmann::ordered_json j;
  j["taskId"] = task_id;
  j["state"] = "idle";
  j["error"] = error;
  try {
    events.emit_ordered("voice/state", j);
  } catch (const std::exception& e) {
    log_line("[voice]", std::string("voice/state not sent: ") + e.what());
  }
}

VoiceSettings read_settings_arg(dispatch::Args& a) {
  Json v = a.value("value");
  try {
    return read_voice_settings(json::from_value(v));
  } catch (const json::Error& e) {
    throw dispatch::ArgError("invalid args `value` for command `" + std::string(a.command()) + "`: " + e.message());
  }
}

// Ends the id's running-download mark however the job ends.
// Releases the job's mark if it ends without its last event (a failure of the pool).
struct RunningMark {
  std::shared_ptr<VoiceManager> manager;
  std::string id;
  VoiceManager::CancelFlag job;
  ~RunningMark() { release_download(*manager, id, job); }
};

// A step that stops nothing, on the blocking pool as every voice step runs there; a
// failure of the pool itself is only logged.
asio::awaitable<void> idle_step(dispatch::App& app, VoiceManager& manager, const char* name) {
  try {
    auto job = [&manager] { voice_shutdown_session(manager); };
    co_await dispatch::on_blocking(app, job);
  } catch (const std::exception& e) {
    log_line("[voice]", std::string(name) + " 阻塞线程 panic: " + e.what());
  }
}

}  // namespace

void voice_shutdown_session(VoiceManager&) {}

std::string voice_speak_prepare(store::Conn& c) {
  VoiceSettings s;
  try {
    s = get_voice_settings(c);
  } catch (const std::exception& e) {
    return e.what();
  }
  if (!s.tts_model_id) return "尚未选择 TTS 模型，请到 设置→语音 下载并选择";
  return std::string(kVoiceUnavailable);
}

void register_commands(dispatch::Dispatcher& d, std::function<fs::path()> data_dir) {
  // No speech engine in this build: voice mode is always unavailable.
  d.on_sync("voice_available", [](dispatch::Args&) -> dispatch::SyncBody {
    return [] { return nlohmann::json(false); };
  });
  d.on_blocking("voice_list_models", [data_dir](dispatch::Args&) -> dispatch::SyncBody {
    return [data_dir]() -> dispatch::Reply { return voice_list_models(data_dir()); };
  });

  d.on_read("get_voice_settings", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("app");
    return [st]() -> dispatch::Reply { return to_json(get_voice_settings(*st->db->read())); };
  });
  d.on_async("set_voice_settings", [](dispatch::Args& a) -> dispatch::AsyncBody {
    VoiceSettings value = read_settings_arg(a);
    auto st = a.state_ptr<state::AppState>("app");
    return [st, value]() -> asio::awaitable<dispatch::Reply> {
      validate_voice_settings(value);
      set_voice_settings(*st->db->lock(), value);
      co_return dispatch::Reply(nullptr);
    };
  });

  d.on_async("voice_enter", [](dispatch::Args& a) -> dispatch::AsyncBody {
    int64_t task_id = a.integer("taskId");
    auto manager = a.state_ptr<VoiceManager>("voice");
    dispatch::App* app = &a.app();
    return [manager, app, task_id]() -> asio::awaitable<dispatch::Reply> {
      if (manager->starting.exchange(true)) throw AppError::invalid("语音模式正在启动");
      const std::string message(kVoiceUnavailable);
      emit_voice_state(app->events(), task_id, message);
      manager->starting.store(false);
      throw AppError::invalid(message);
      co_return dispatch::Reply(nullptr);
    };
  });
  for (const char* name : {"voice_exit", "voice_stop_speaking"}) {
    d.on_async(name, [name](dispatch::Args& a) -> dispatch::AsyncBody {
      auto manager = a.state_ptr<VoiceManager>("voice");
      dispatch::App* app = &a.app();
      return [manager, app, name]() -> asio::awaitable<dispatch::Reply> {
        co_await idle_step(*app, *manager, name);
        co_return dispatch::Reply(nullptr);
      };
    });
  }
  for (const char* name : {"voice_speak_text", "voice_speak_sentence"}) {
    const bool with_source = std::string_view(name) == "voice_speak_text";
    d.on_async(name, [with_source](dispatch::Args& a) -> dispatch::AsyncBody {
      // Read as arguments, used by nothing: there is no voice to speak them.
      if (with_source) a.text("sourceKey");
      a.text("text");
      auto st = a.state_ptr<state::AppState>("app");
      dispatch::App* app = &a.app();
      return [st, app]() -> asio::awaitable<dispatch::Reply> {
        std::string refusal;
        try {
          auto job = [st] { return voice_speak_prepare(*st->db->lock()); };
          refusal = co_await dispatch::on_blocking(*app, job);
        } catch (const std::exception& e) {
          throw AppError::io(std::string("语音任务失败: ") + e.what());
        }
        throw AppError::invalid(refusal);
        co_return dispatch::Reply(nullptr);
      };
    });
  }

  d.on_async("voice_download_model", [data_dir](dispatch::Args& a) -> dispatch::AsyncBody {
    std::string id = a.text("id");
    auto manager = a.state_ptr<VoiceManager>("voice");
    dispatch::App* app = &a.app();
    return [manager, app, id, data_dir]() -> asio::awaitable<dispatch::Reply> {
      auto flag = std::make_shared<std::atomic<bool>>(false);
      {
        std::lock_guard lock(manager->mu);
        // Two jobs of one id would write one file; the running one keeps its flag.
        if (manager->downloads_running.count(id)) throw AppError::invalid("模型 " + id + " 正在下载");
        manager->download_cancel_flags[id] = flag;
        manager->downloads_running.insert(id);
      }
      std::shared_ptr<RunningMark> mark(new RunningMark{manager, id, flag});
      DownloadContext ctx;
      ctx.events = &app->events();
      ctx.data_dir = data_dir();
      deps::Deployment dep = deps::deployment();
      ctx.mirror_prefix = deps::normalize_mirror_prefix(dep.mirror_prefix).value_or(std::string(deps::kBuiltinMirrorPrefix));
      if (auto it = dep.voice_model_sha256.find(id); it != dep.voice_model_sha256.end()) ctx.sha256 = it->second;
      asio::post(app->blocking(), [ctx, manager, id, flag, mark] {
        try {
          voice_model_download(ctx, *manager, id, flag);
        } catch (const std::exception& e) {
          log_line("[voice]", "download job of " + id + " failed: " + e.what());
        }
      });
      co_return dispatch::Reply(nullptr);
    };
  });
  d.on_sync("voice_cancel_download", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    auto manager = a.state_ptr<VoiceManager>("voice");
    return [manager, id]() -> dispatch::Reply {
      std::lock_guard lock(manager->mu);
      if (auto it = manager->download_cancel_flags.find(id); it != manager->download_cancel_flags.end()) {
        it->second->store(true);
      }
      return nullptr;
    };
  });
  d.on_sync("voice_delete_model", [data_dir](dispatch::Args& a) -> dispatch::SyncBody {
    std::string id = a.text("id");
    auto manager = a.state_ptr<VoiceManager>("voice");
    return [manager, id, data_dir]() -> dispatch::Reply {
      const VoiceModelInfo* model = voice_model_spec(id);
      if (!model) throw AppError::invalid("未知模型");
      {
        // A running download of the model is cancelled first; under this lock, so that it
        // cannot put its file in place after the folder is gone.
        std::lock_guard lock(manager->mu);
        if (manager->downloads_running.count(id)) {
          if (auto it = manager->download_cancel_flags.find(id); it != manager->download_cancel_flags.end()) {
            it->second->store(true);
          }
        }
      }
      const fs::path dir = voice_models_dir(data_dir(), *model);
      std::error_code ec;
      if (fs::exists(dir, ec)) {
        fs::remove_all(dir, ec);
        if (ec) throw AppError::io(ec.message());
      }
      return nullptr;
    };
  });
}

}  // namespace tw::voice
