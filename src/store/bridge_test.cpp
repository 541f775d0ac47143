#include "store/bridge.h"

#include "store/db.h"
#include "store/test_support.h"

namespace tw::store {
namespace {

using testing::rows;

class BridgeStoreTest : public testing::StoreTest {};

PairedDevice device(std::string id, std::string added, std::optional<std::string> revoked = std::nullopt) {
  PairedDevice d;
  d.device_id = id;
  d.binding_id = "bind-" + id;
  d.session_key_b64 = "key-" + id;
  d.app_sign_pub_b64 = "pub-" + id;
  d.added_at = added;
  d.revoked_at = revoked;
  return d;
}

TEST_F(BridgeStoreTest, IdentityIsCreatedOnceAndItsSecretsSealed) {
  auto h = open();
  auto c = h.lock();
  BridgeIdentity first{"pc1", "dh1", "sg1"};
  EXPECT_EQ(load_or_create_bridge_identity(*c, first).pc_device_id, "pc1");
  auto again = load_or_create_bridge_identity(*c, {"pc2", "dh2", "sg2"});
  EXPECT_EQ(again.pc_device_id, "pc1");
  EXPECT_EQ(again.dh_secret_b64, "dh1");
  EXPECT_EQ(again.sign_secret_b64, "sg1");
  EXPECT_EQ(rows(*c, "SELECT dh_secret_b64, sign_secret_b64 FROM bridge_config"),
            std::vector<std::string>{"sealed:1hd|sealed:1gs"});
}

TEST_F(BridgeStoreTest, AnUnreadableIdentityRowIsReportedByTheInsert) {
  auto h = open();
  auto c = h.lock();
  exec(*c, "INSERT INTO bridge_config (id, pc_device_id, dh_secret_b64, sign_secret_b64) VALUES (1,'pc','foreign:x','s')");
  EXPECT_THROW(load_or_create_bridge_identity(*c, {"a", "b", "c"}), AppError);
  // A plain value of an earlier version reads as it is.
  exec(*c, "UPDATE bridge_config SET dh_secret_b64 = 'plain'");
  EXPECT_EQ(load_or_create_bridge_identity(*c, {"a", "b", "c"}).dh_secret_b64, "plain");
}

TEST_F(BridgeStoreTest, RelaySettingNeedsTheRowAndBothValues) {
  auto h = open();
  auto c = h.lock();
  set_bridge_relay(*c, "wss://r", "tok");  // no row yet: nothing changes, no failure
  EXPECT_FALSE(get_bridge_relay(*c));
  load_or_create_bridge_identity(*c, {"pc", "dh", "sg"});
  EXPECT_FALSE(get_bridge_relay(*c));
  set_bridge_relay(*c, "wss://r", "tok");
  EXPECT_EQ(get_bridge_relay(*c), std::make_pair(std::string("wss://r"), std::string("tok")));
  EXPECT_EQ(rows(*c, "SELECT relay_token FROM bridge_config"), std::vector<std::string>{"sealed:kot"});
  for (const char* sql : {"UPDATE bridge_config SET relay_token = NULL", "UPDATE bridge_config SET relay_url = NULL, relay_token = 'x'",
                          "UPDATE bridge_config SET relay_url = 'u', relay_token = 'foreign:t'"}) {
    SCOPED_TRACE(sql);
    exec(*c, sql);
    EXPECT_FALSE(get_bridge_relay(*c));
  }
  set_bridge_relay(*c, "", "");
  EXPECT_EQ(get_bridge_relay(*c), std::make_pair(std::string(), std::string()));
}

TEST_F(BridgeStoreTest, DevicesListNewestFirstRevokeAndPurge) {
  auto h = open();
  auto c = h.lock();
  insert_bridge_device(*c, device("a", "2024-04-01T00:00:00+00:00"));
  insert_bridge_device(*c, device("b", "2024-04-03T00:00:00+00:00"));
  insert_bridge_device(*c, device("c", "2024-04-02T00:00:00+00:00"));
  EXPECT_EQ(rows(*c, "SELECT session_key_b64, name FROM bridge_devices WHERE device_id = 'a'"),
            std::vector<std::string>{"sealed:a-yek|NULL"});
  revoke_bridge_device(*c, "c", "2024-04-10T00:00:00+00:00");
  revoke_bridge_device(*c, "nobody", "2024-04-10T00:00:00+00:00");  // no row: no failure
  update_bridge_device_seq(*c, "nobody", 5, 5);

  auto ids = [](const std::vector<PairedDevice>& v) {
    std::vector<std::string> out;
    for (auto& d : v) out.push_back(d.device_id);
    return out;
  };
  EXPECT_EQ(ids(list_bridge_devices(*c, false)), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(ids(list_bridge_devices(*c, true)), (std::vector<std::string>{"b", "a"}));
  auto all = list_bridge_devices(*c, false);
  EXPECT_EQ(all[1].revoked_at, "2024-04-10T00:00:00+00:00");
  EXPECT_EQ(all[2].session_key_b64, "key-a");
  EXPECT_FALSE(all[2].name);

  update_bridge_device_seq(*c, "a", 7, 3);
  EXPECT_EQ(list_bridge_devices(*c, true)[1].send_seq, 7);
  EXPECT_EQ(list_bridge_devices(*c, true)[1].recv_watermark, 3);

  // Re-pairing a revoked device brings it back with fresh counters.
  insert_bridge_device(*c, device("c", "2024-04-11T00:00:00+00:00"));
  EXPECT_EQ(ids(list_bridge_devices(*c, true)), (std::vector<std::string>{"c", "b", "a"}));

  // The purge deletes only devices revoked before the cutoff.
  revoke_bridge_device(*c, "a", "2024-03-01T00:00:00+00:00");
  revoke_bridge_device(*c, "b", "2024-03-20T00:00:00+00:00");
  EXPECT_EQ(purge_revoked_bridge_devices(*c, "2024-03-10T00:00:00+00:00"), 1);
  EXPECT_EQ(ids(list_bridge_devices(*c, false)), (std::vector<std::string>{"c", "b"}));
}

TEST_F(BridgeStoreTest, AnUnreadableDeviceRowFailsTheWholeListing) {
  auto h = open();
  auto c = h.lock();
  insert_bridge_device(*c, device("a", "2024-04-01T00:00:00+00:00"));
  exec(*c, "INSERT INTO bridge_devices (device_id, binding_id, session_key_b64, app_sign_pub_b64, added_at) "
           "VALUES ('x','b','foreign:k','p','2024-04-02T00:00:00+00:00')");
  try {
    list_bridge_devices(*c, false);
    FAIL() << "listed";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::kIo);
  }
}

}  // namespace
}  // namespace tw::store
