#include "features/bridge/bridge.h"

#include "dispatch/state.h"

namespace tw::bridge {

const char* bridge_status_text(bool online) { return online ? "online" : "offline"; }

nlohmann::ordered_json paired_device_json(const store::PairedDevice& d) {
  nlohmann::ordered_json j;
  j["deviceId"] = d.device_id;
  j["bindingId"] = d.binding_id;
  j["name"] = d.name ? nlohmann::ordered_json(*d.name) : nlohmann::ordered_json();
  j["addedAt"] = d.added_at;
  j["sendSeq"] = d.send_seq;
  j["recvWatermark"] = d.recv_watermark;
  return j;
}

void register_commands(dispatch::Dispatcher& d) {
  d.on_sync("bridge_status", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("app");
    return [st] { return nlohmann::json(bridge_status_text(st->bridge_online.load())); };
  });
  d.on_sync("bridge_stop", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto m = a.state_ptr<BridgeManager>("app");
    return [m] {
      m->stop();
      return nlohmann::json();
    };
  });
  d.on_sync("bridge_get_relay", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto m = a.state_ptr<BridgeManager>("app");
    return [m] {
      auto relay = m->get_relay();
      if (!relay) return nlohmann::json();
      return nlohmann::json::array({relay->first, relay->second});
    };
  });
  d.on_sync("bridge_set_relay", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string url = a.text("relayUrl");
    std::string token = a.text("relayToken");
    auto m = a.state_ptr<BridgeManager>("app");
    return [m, url, token] {
      m->save_relay(url, token);
      m->restart_relay();
      return nlohmann::json();
    };
  });
  d.on_sync("bridge_list_devices", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto m = a.state_ptr<BridgeManager>("app");
    return [m]() -> dispatch::Reply {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& dev : m->list_devices()) out.push_back(paired_device_json(dev));
      return out;
    };
  });
  d.on_sync("bridge_begin_pairing", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto m = a.state_ptr<BridgeManager>("app");
    return [m] { return nlohmann::json(m->begin_pairing()); };
  });
  d.on_sync("bridge_unbind_device", [](dispatch::Args& a) -> dispatch::SyncBody {
    std::string device_id = a.text("deviceId");
    auto m = a.state_ptr<BridgeManager>("app");
    return [m, device_id] {
      m->unbind_device(device_id);
      return nlohmann::json();
    };
  });
}

}  // namespace tw::bridge
