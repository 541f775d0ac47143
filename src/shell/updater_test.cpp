#include <gtest/gtest.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/core/core.h"
#include "shell/shell.h"

namespace tw::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Serves fixed bodies by path on 127.0.0.1 until destroyed.
class FileServer {
 public:
  FileServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      while (!stop_) {
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stop_) break;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        if (ec) continue;
        std::unique_lock lock(mu_);
        auto it = files_.find(std::string(req.target()));
        http::response<http::string_body> res{it == files_.end() ? http::status::not_found : http::status::ok, 11};
        res.body() = it == files_.end() ? "" : it->second;
        lock.unlock();
        res.prepare_payload();
        http::write(socket, res, ec);
      }
    });
  }
  ~FileServer() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  void set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string b64(const unsigned char* data, size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_, sk_);
    std::string tmpl = tw_temp_template("tw-updater-XXXXXX");
    dir_ = mkdtemp(tmpl.data());
    std::ofstream(dir_ / "tarnwheel") << "old program";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string sign(const std::string& bytes) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk_);
    return b64(sig, sizeof sig);
  }
  Updater updater(const FileServer& server, std::string current = "0.11.0") {
    Updater::Config c;
    c.endpoint = server.url("/latest.json");
    c.public_key_b64 = b64(pk_, sizeof pk_);
    c.current_version = current;
    c.target = dir_ / "tarnwheel";
    return Updater([c] { return c; });
  }
  std::string program() {
    std::ifstream in(dir_ / "tarnwheel");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
  fs::path dir_;
};

Json manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return Json{{"version", version},
              {"notes", "fixes"},
              {"pub_date", "2026-12-01T00:00:00Z"},
              {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
}

TEST_F(UpdaterTest, InstallsOnlyAVerifiedNewerPackage) {
  const std::string package = "new program";
  FileServer server;
  server.set("/pkg", package);
  server.set("/latest.json", manifest("0.12.0", server.url("/pkg"), sign(package)).dump());
  auto u = updater(server);
  auto info = u.check();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "0.12.0");
  EXPECT_EQ(info->notes, "fixes");
  std::vector<Json> events;
  u.download_and_install([&](const Json& e) { events.push_back(e); });
  EXPECT_EQ(program(), package);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  // The page shows a percentage only when the announced length arrives with Started.
  EXPECT_EQ(events.front()["data"]["contentLength"], package.size());
  uint64_t received = 0;
  for (const auto& e : events) {
    if (e["event"] == "Progress") received += e["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(events.back()["event"], "Finished");
}

TEST_F(UpdaterTest, RefusesBadSignaturesOlderVersionsAndMissingConfig) {
  FileServer server;
  server.set("/pkg", "evil program");
  server.set("/latest.json", manifest("0.12.0", server.url("/pkg"), sign("something else")).dump());
  auto u = updater(server);
  EXPECT_THROW(u.download_and_install({}), AppError);
  EXPECT_EQ(program(), "old program");
  EXPECT_FALSE(fs::exists(dir_ / "tarnwheel.update"));

  EXPECT_FALSE(updater(server, "0.12.0").check());  // same version: up to date
  EXPECT_FALSE(updater(server, "1.0.0").check());

  EXPECT_FALSE(Updater([] { return std::optional<Updater::Config>(); }).check());
  Updater::Config remote;
  remote.endpoint = "http://example.com/latest.json";
  remote.public_key_b64 = "x";
  remote.current_version = "0.11.0";
  EXPECT_THROW(Updater([remote] { return remote; }).check(), AppError);
}

TEST_F(UpdaterTest, MalformedManifestsAreRefusedWithTheUpdaterError) {
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"not json", "<html>"},
      {"no version", R"({"platforms":{}})"},
      {"platforms is a list", R"({"version":"9.0.0","platforms":[1]})"},
      {"platforms is a text", R"({"version":"9.0.0","platforms":"linux-x86_64"})"},
      {"package is a list", R"({"version":"9.0.0","platforms":{"linux-x86_64":["u","s"]}})"},
      {"url is a number", R"({"version":"9.0.0","platforms":{"linux-x86_64":{"url":1,"signature":"s"}}})"},
  };
  FileServer server;
  auto u = updater(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set("/latest.json", c.body);
    EXPECT_THROW(u.check(), AppError);
  }
}

}  // namespace
}  // namespace tw::shell
