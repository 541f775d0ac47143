// The `workspaces` table: the folders the window lists, and their JSON forms.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.h"

namespace tw::store {

struct Workspace {
  int64_t id = 0;
  std::string name;
  std::string path;
  bool git_detected = false;
  bool operator==(const Workspace&) const = default;
};
std::string workspace_to_json(const Workspace& w);         // id, name, path, git_detected
std::string workspace_to_bridge_json(const Workspace& w);  // id, name, path, gitDetected
std::vector<Workspace> list_workspaces(Conn& c);
Workspace get_workspace_by_path(Conn& c, std::string_view path);  // NotFound "workspace {path}"
Workspace upsert_workspace(Conn& c, std::string_view name, std::string_view path,
                           bool git_detected);
void set_workspace_sort_order(Conn& c, std::span<const int64_t> ids);
void delete_workspace(Conn& c, int64_t id);

}  // namespace tw::store
