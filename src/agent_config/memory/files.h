// The memory files themselves: the slots of a family, the listing with its text search,
// and the creation and removal of files. Every call looks at the disk afresh; the agent
// CLIs may change the same files at any time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_config/memory/places.h"

namespace tw::dispatch {
class Dispatcher;
}

namespace tw::memory {

struct MemoryLocation {
  store::CliKind cli{};
  MemoryScope scope{};
  std::string path;
  bool exists = false;
};

struct MemoryFileEntry {
  std::string id;
  store::CliKind cli{};
  MemoryScope scope{};
  bool topic = false;  // "autoMemory" when true, else "primary"
  std::string label;
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t modified_at = 0;
};

nlohmann::ordered_json location_to_json(const MemoryLocation& l);
nlohmann::ordered_json memory_entry_to_json(const MemoryFileEntry& e);

// What one call works on: the family asked for, its rules and the workspace root.
struct MemoryRequest {
  store::CliKind cli{};
  const MemoryFamily* family = nullptr;
  std::optional<std::filesystem::path> root;
};

// The file's entry from its metadata (links followed). Io "stat {}: {}".
MemoryFileEntry stat_memory_file(store::CliKind cli, MemoryScope scope, bool topic, const std::filesystem::path& path);
// The user slot, then the project slot when there is a root.
std::vector<MemoryLocation> list_memory_locations(const MemoryRequest& r, const MemoryHomes& homes);
// Existing primary files (user, project), then the topic files sorted by path, filtered
// by `query` (trimmed; blank keeps all) against the name and then the text.
std::vector<MemoryFileEntry> collect_memory_files(const MemoryRequest& r, const MemoryHomes& homes,
                                                  const MemoryServices& services, const std::optional<std::string>& query);
// `lowered_query` already lower-cased; the file is read anew on each call.
bool memory_matches_query(const MemoryFileEntry& e, const std::string& lowered_query);
// An empty primary file; Invalid "已存在，请直接编辑" when one is there.
MemoryFileEntry create_primary_memory_file(const MemoryRequest& r, MemoryScope scope, const MemoryHomes& homes);
// An empty topic file under `home`'s auto-memory folder of the root.
MemoryFileEntry create_memory_topic_file(store::CliKind cli, const std::filesystem::path& home,
                                         const std::filesystem::path& root, const std::string& name,
                                         const MemoryServices& services);
// Moves `abs_path` to the trash once it is known to be a file inside that folder.
void delete_memory_topic_file(const std::filesystem::path& home, const std::filesystem::path& root,
                              const std::string& abs_path, const MemoryServices& services);

// list_memory_slots, list_memory_files, create_primary_memory, create_memory_topic,
// delete_memory_topic. A family without an entry answers Invalid "记忆设置暂不支持 {product}".
void register_memory_commands(dispatch::Dispatcher& d, std::shared_ptr<const MemoryFamilies> families,
                              MemoryServices services);

}  // namespace tw::memory
