// Deploys the bridge extension where Pi loads it from, rewriting it only when it differs.
#include <fstream>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drivers/pi/pi.h"
#include "pi/bridge_source.h"
#include "platform/folders.h"

namespace tw::pi {

std::string_view pi_bridge_source() {
  static const std::string text = [] {
    std::string out;
    out.reserve(kBridgeSource.size() + kBridgeSource.size() / 40);
    for (char c : kBridgeSource) {
      if (c == '\r') continue;
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
    return out;
  }();
  return text;
}

std::filesystem::path deploy_pi_managed_bridge(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  const fs::path target = data_dir / "managed" / "pi" / "tarnwheel-pi-bridge.ts";
  std::error_code ec;
  const std::string_view source = pi_bridge_source();
  if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == source.size()) {
    std::ifstream in(target, std::ios::binary);
    std::string have((std::istreambuf_iterator<char>(in)), {});
    if (have == source) return target;
  }
  // The extension runs inside every Pi process: no one else may write the folder, whatever
  // the umask this program was started with.
  try {
    platform::create_private_dir(target.parent_path().parent_path());
    platform::create_private_dir(target.parent_path());
  } catch (const AppError& e) {
    throw AppError::io("创建 Pi Bridge 目录失败: " + e.text());
  }
  const fs::path tmp = target.parent_path() / (".tarnwheel-pi-bridge-" + std::to_string(::getpid()) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(source.data(), static_cast<std::streamsize>(source.size()));
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      throw AppError::io("写入 Pi Bridge 临时文件失败: " + std::string(std::strerror(errno)));
    }
  }
  // rename() replaces the target in one step, so no reader sees it missing.
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw AppError::io("部署 Pi Bridge 失败: " + ec.message());
  }
  return target;
}

}  // namespace tw::pi
