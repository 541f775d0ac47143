#include <gtest/gtest.h>

#include "base/core/core.h"
#include "drivers/pi/packages.h"
#include "support/testkit.h"

namespace tw::pi {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(PiPageStatus, VersionToken) {
  struct Case {
    std::string output;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"0.73.1\n", "0.73.1"},
      {"pi release-1.4.2;", "1.4.2"},
      {"build 7", std::nullopt},
      {"pi v2.0.0-beta.1)", "2.0.0-beta.1"},
      {"", std::nullopt},
      {"no version here", std::nullopt},
      {"node 20 then 1.2", "1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(pi_version_token(c.output), c.token);
  }
}

TEST(PiPageStatus, ProbeOutcomes) {
  testkit::TempDir tmp;
  auto script = [&](const std::string& name, const std::string& body) {
    fs::path p = tmp.path() / name;
    testkit::write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  };
  const fs::path home = tmp.path() / "agent";
  struct Case {
    const char* name;
    std::optional<fs::path> exe;
    Json version;
  };
  const Case cases[] = {
      {"absent", std::nullopt, nullptr},
      {"answers", script("ok", "[ \"$PI_OFFLINE$PI_SKIP_VERSION_CHECK\" = 11 ] && echo 0.73.1\n"), "0.73.1"},
      {"version on stderr", script("stderr", "echo 0.73.1 >&2\n"), "0.73.1"},
      {"fails", script("fails", "echo 1.0.0; exit 2\n"), nullptr},
      {"no version", script("noversion", "echo pi\n"), nullptr},
      {"hangs", script("hangs", "sleep 30 & wait\n"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    Json s = Json::parse(collect_pi_page_status(home, c.exe, std::chrono::milliseconds(1000)).dump());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(s["installed"], c.exe.has_value());
    EXPECT_EQ(s["rpcModeAvailable"], c.exe.has_value());
    EXPECT_EQ(s["version"], c.version);
    EXPECT_EQ(s["resolvedPath"], c.exe ? Json(c.exe->string()) : Json());
    EXPECT_EQ(s["configDir"], home.string());
    EXPECT_EQ(s["settingsPath"], (home / "settings.json").string());
    EXPECT_EQ(s["bridge"], Json::parse(R"({"managed":true,"protocolVersion":1,"bridgeVersion":"0.2.0","permissionsSupported":true,"askUserQuestionSupported":true})"));
  }
  EXPECT_EQ(collect_pi_page_status(home, std::nullopt).dump(),
            R"({"installed":false,"version":null,"resolvedPath":null,"configDir":")" + home.string() + R"(","settingsPath":")" +
                (home / "settings.json").string() +
                R"(","rpcModeAvailable":false,"bridge":{"managed":true,"protocolVersion":1,"bridgeVersion":"0.2.0","permissionsSupported":true,"askUserQuestionSupported":true}})");
}

PiPackage record(std::string identity, PiPackageScope scope, bool installed, bool enabled,
                 std::optional<std::string> resolved, std::optional<std::string> requested = std::nullopt) {
  PiPackage p;
  p.identity = std::move(identity);
  p.scope = scope;
  p.installed = installed;
  p.enabled = enabled;
  p.resolved_version = std::move(resolved);
  p.requested_version = std::move(requested);
  return p;
}

TEST(PiSupportedFeatures, StatePerPackageState) {
  const auto& mcp = PI_SUPPORTED_FEATURES[0];
  const auto U = PiPackageScope::kUser, P = PiPackageScope::kProject;
  auto empty_extensions = record("pi-mcp-adapter", U, true, true, "2.18.0");
  empty_extensions.filters.extensions = std::vector<std::string>{};
  auto project_off = record("pi-mcp-adapter", P, true, true, "2.18.0");
  project_off.filters.autoload = false;
  struct Case {
    const char* name;
    std::vector<PiPackage> packages;
    std::string state;
    Json scope;
    Json version;
  };
  const Case cases[] = {
      {"no record", {}, "missing", nullptr, nullptr},
      {"another package only", {record("pi-subagents", U, true, true, "0.40.0")}, "missing", nullptr, nullptr},
      {"not installed at the tested version", {record("pi-mcp-adapter", U, false, true, std::nullopt, "2.18.0")}, "missing", "user", "2.18.0"},
      {"installed, tested version", {record("pi-mcp-adapter", U, true, true, "2.18.0")}, "installed", "user", "2.18.0"},
      {"installed, other version", {record("pi-mcp-adapter", U, true, true, "2.18.1")}, "incompatible", "user", "2.18.1"},
      {"installed, no version", {record("pi-mcp-adapter", U, true, true, std::nullopt)}, "incompatible", "user", nullptr},
      {"requested version decides without a resolved one", {record("pi-mcp-adapter", U, true, true, std::nullopt, "2.18.0")}, "installed", "user", "2.18.0"},
      {"disabled", {record("pi-mcp-adapter", U, true, false, "2.18.0")}, "disabled", "user", "2.18.0"},
      {"empty extensions filter", {empty_extensions}, "disabled", "user", "2.18.0"},
      {"project copy decides", {record("pi-mcp-adapter", U, true, true, "2.18.1"), record("pi-mcp-adapter", P, true, true, "2.18.0")}, "installed", "project", "2.18.0"},
      {"project copy with autoload false yields to user", {project_off, record("pi-mcp-adapter", U, true, true, "2.18.1")}, "incompatible", "user", "2.18.1"},
      {"project copy with autoload false alone", {project_off}, "installed", "project", "2.18.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = Json::parse(pi_feature_status(mcp, c.packages).dump());
    EXPECT_EQ(s["state"], c.state);
    EXPECT_EQ(s["scope"], c.scope);
    EXPECT_EQ(s["installedVersion"], c.version);
    EXPECT_EQ(s["featureId"], "mcp");
    EXPECT_EQ(s["adapterVersion"], 1);
  }
  // Rows that are not "supported" yet: planned and candidate unless disabled; unknown: missing.
  PiSupportedFeature planned = mcp;
  planned.availability = "planned";
  EXPECT_EQ(pi_feature_status(planned, {})["state"], "planned");
  EXPECT_EQ(pi_feature_status(planned, {record("pi-mcp-adapter", U, false, false, std::nullopt)})["state"], "disabled");
  planned.availability = "candidate";
  EXPECT_EQ(pi_feature_status(planned, {record("pi-mcp-adapter", U, false, true, std::nullopt)})["state"], "candidate");
  planned.availability = "someday";
  EXPECT_EQ(pi_feature_status(planned, {record("pi-mcp-adapter", U, true, true, "2.18.0")})["state"], "missing");
  EXPECT_EQ(pi_feature_status(mcp, {}).dump(),
            R"({"featureId":"mcp","packageIdentity":"pi-mcp-adapter","installSource":"npm:pi-mcp-adapter@2.18.0","installVersion":"2.18.0","compatibleVersionRange":"=2.18.0","adapterVersion":1,"settingsCategory":"mcpServers","availability":"supported","state":"missing","scope":null,"installedVersion":null})");
}

}  // namespace
}  // namespace tw::pi
