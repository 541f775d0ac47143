#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"
#include "base/json/limited.h"
#include "drivers/opencode/opencode.h"
#include "platform/folders.h"

namespace tw::opencode {

namespace {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

nlohmann::json model_variants() {
  nlohmann::json v = nlohmann::json::object();
  for (const char* effort : {"minimal", "low", "medium", "high", "xhigh"}) v[effort] = {{"reasoningEffort", effort}};
  return v;
}

}  // namespace

nlohmann::json build_opencode_provider_config(const std::vector<store::ModelProvider>& providers) {
  nlohmann::json providers_json = nlohmann::json::object();
  for (const auto& p : providers) {
    if (p.kind == store::ModelProviderKind::kOauth || !p.enabled || blank(p.api_key) || blank(p.openai_base_url)) continue;
    nlohmann::json models = nlohmann::json::object();
    for (const auto& m : p.models) {
      if (blank(m)) continue;
      models[m] = {{"name", m}, {"variants", model_variants()}};
    }
    providers_json[p.id] = {{"npm", "@ai-sdk/openai-compatible"},
                            {"name", p.name},
                            {"options", {{"baseURL", p.openai_base_url}, {"apiKey", p.api_key}}},
                            {"models", models}};
  }
  return {{"$schema", kOpencodeSchemaUrl}, {"provider", providers_json}};
}

void with_opencode_mcp(nlohmann::json& config, nlohmann::json mcp) {
  if (config.is_object()) config["mcp"] = std::move(mcp);
}

void with_opencode_permission(nlohmann::json& config, nlohmann::json permission) {
  if (config.is_object() && permission.is_object() && !permission.empty()) config["permission"] = std::move(permission);
}

nlohmann::json opencode_mcp_section(const std::filesystem::path& config_home) {
  std::error_code ec;
  auto text = read_file(config_home / "opencode" / "opencode.json", ec);
  if (!text) return nlohmann::json::object();
  auto value = tw::json::parse_limited<nlohmann::json>(*text, false);
  if (!value.is_object()) return nlohmann::json::object();
  auto it = value.find("mcp");
  return it != value.end() && it->is_object() ? *it : nlohmann::json::object();
}

void write_opencode_json(const std::filesystem::path& config_home, const nlohmann::json& value) {
  auto dir = config_home / "opencode";
  try {
    platform::create_private_dir(config_home);
    platform::create_private_dir(dir);
  } catch (const AppError& e) {
    throw AppError::io("建 opencode config 目录: " + e.text());
  }
  auto path = dir / "opencode.json";
  std::string text;
  try {
    text = value.dump(2);
  } catch (const std::exception& e) {
    throw AppError::internal(e.what());
  }
  try {
    // Created 0600 before the first byte: the file holds the providers' API keys.
    if (!std::filesystem::exists(path)) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    config_files::replace_file(path, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
  } catch (const std::exception& e) {
    throw AppError::io(std::string("写 opencode.json: ") + e.what());
  }
}

nlohmann::json read_opencode_json(const std::filesystem::path& config_home) {
  auto path = config_home / "opencode" / "opencode.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return nlohmann::json::object();
  auto text = read_file(path, ec);
  if (!text) throw AppError::io("读 opencode.json: " + ec.message());
  try {
    return tw::json::parse_limited<nlohmann::json>(*text);
  } catch (const std::exception& e) {
    throw AppError::invalid(std::string("opencode.json 解析失败: ") + e.what());
  }
}

void set_opencode_skill_enabled(const std::filesystem::path& config_home, std::string_view skill, bool enabled) {
  auto path = config_home / "opencode" / "opencode.json";
  nlohmann::json root = nlohmann::json::object();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto text = read_file(path, ec);
    if (!text) throw AppError::io("读托管 opencode.json: " + ec.message());
    try {
      root = tw::json::parse_limited<nlohmann::json>(*text);
    } catch (const std::exception& e) {
      throw AppError::invalid(std::string("托管 opencode.json 解析失败: ") + e.what());
    }
    if (!root.is_object()) throw AppError::invalid("托管 opencode.json 顶层非对象");
  }
  auto& permission = root["permission"];
  if (permission.is_null()) permission = nlohmann::json::object();
  if (!permission.is_object()) throw AppError::invalid("permission 段非对象");
  auto& rules = permission["skill"];
  if (rules.is_null()) rules = nlohmann::json::object();
  if (!rules.is_object()) throw AppError::invalid("permission.skill 段非对象");
  if (enabled) {
    rules.erase(std::string(skill));
  } else {
    rules[std::string(skill)] = "deny";
  }
  write_opencode_json(config_home, root);
}

std::filesystem::path opencode_config_dir(const std::filesystem::path& data_dir) {
  return data_dir / "opencode" / "config";
}

std::string config_fingerprint(const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception&) {
    text.clear();  // a value that cannot be written hashes as empty input
  }
  return sha256_hex(text);
}

std::string opencode_dir_key(std::string_view dir) {
  std::string key(dir);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::filesystem::path opencode_db_path(const std::filesystem::path& data_dir, std::string_view dir_key) {
  return data_dir / "opencode" / "dbs" / (sha256_hex(dir_key) + ".db");
}

std::vector<std::string> opencode_serve_args(uint16_t port) {
  return {"serve", "--port", std::to_string(port), "--hostname", "127.0.0.1"};
}

uint16_t pick_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw AppError::io(std::string("绑定空闲端口失败: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    throw AppError::io(std::string("绑定空闲端口失败: ") + std::strerror(e));
  }
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw AppError::io(std::string("读取本地端口失败: ") + std::strerror(e));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace tw::opencode
