#include "features/open_with/open_with.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/core/core.h"

namespace tw::open_with {

namespace fs = std::filesystem;

namespace {

// Paths compare by their components, so "a//b" and "a/b" are one path; case matters.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const fs::path& x, const fs::path& y) {
    return x.native() == y.native();
  });
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

void PendingOpenFiles::collect(const std::vector<fs::path>& paths) {
  std::lock_guard lock(mu_);
  for (const auto& p : paths) {
    bool held = std::any_of(paths_.begin(), paths_.end(), [&](const fs::path& q) { return same_path(p, q); });
    if (!held) paths_.push_back(p);
  }
}

std::vector<fs::path> PendingOpenFiles::take() {
  std::lock_guard lock(mu_);
  return std::exchange(paths_, {});
}

std::vector<fs::path> open_with_files_from_args(const std::vector<std::string>& args,
                                                const fs::path& exe) {
  const fs::path exe_canonical = canonical_or_same(exe);
  std::vector<fs::path> out;
  std::vector<fs::path> seen;  // canonical forms of what was taken
  for (const auto& arg : args) {
    if (arg.empty() || arg.front() == '-') continue;
    fs::path p(arg);
    if (!exe.empty() && same_path(p, exe)) continue;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;  // follows links; folders do not count
    fs::path canon = canonical_or_same(p);
    if (!exe_canonical.empty() && same_path(canon, exe_canonical)) continue;
    bool dup = std::any_of(seen.begin(), seen.end(), [&](const fs::path& q) { return same_path(canon, q); });
    if (dup) continue;
    seen.push_back(canon);
    out.push_back(p);
  }
  return out;
}

void open_with_notify(dispatch::App& app, const std::vector<fs::path>& files) {
  auto raise = [&] {
    if (auto* w = app.window(); w && w->has_main_window()) w->raise_main_window();
  };
  if (files.empty()) {
    raise();
    return;
  }
  if (auto pending = app.try_state<PendingOpenFiles>()) pending->collect(files);
  raise();
  try {
    app.events().emit("open-with-files-available", nullptr);
  } catch (const std::exception& e) {
    log_line("[open-with]", std::string("poke emit failed (non-fatal): ") + e.what());
  }
}

void register_commands(dispatch::Dispatcher& d) {
  d.on_sync("take_pending_open_files", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto state = a.state_ptr<PendingOpenFiles>("state");
    return [state] {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& p : state->take()) {
        // Paths are bytes on Linux; the answer replaces invalid UTF-8 with U+FFFD.
        std::string text = nlohmann::json(p.string()).dump(-1, ' ', false,
                                                           nlohmann::json::error_handler_t::replace);
        list.push_back(nlohmann::json::parse(text));
      }
      return list;
    };
  });
}

}  // namespace tw::open_with
