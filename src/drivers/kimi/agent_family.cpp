#include "drivers/kimi/agent_family.h"

#include "base/core/core.h"

namespace tw::kimi {

using agents::AgentDetail;
using agents::AgentEntry;
using agents::AgentInput;
using agents::AgentPlace;
using agents::AgentScope;

namespace {

struct Builtin {
  const char* name;
  const char* description;
  const char* prompt;
};
constexpr Builtin kKimiBuiltins[] = {
    {"coder", "通用软件工程助手", "读写文件、执行命令、搜索代码并落地改动"},
    {"explore", "代码库探索专用", "只读搜索、阅读和总结仓库，不修改文件"},
    {"plan", "实现规划与架构设计", "专注于方案设计，不提供 Shell 命令"},
};
constexpr std::string_view kKimiNoCustom =
    "Kimi Code 暂无自定义子代理机制(仅内置 coder/explore/plan);AGENTS.md 是全局指令文件,不用于定义子代理";

void refuse_kimi_change(const std::string& id, const char* builtin_text) {
  size_t bar = id.find('|');
  if (bar == std::string::npos) throw AppError::invalid("非法 agentId: " + id);
  if (id.substr(0, bar) == "builtin") throw AppError::invalid(builtin_text);
  throw AppError::invalid(std::string(kKimiNoCustom));
}

}  // namespace

agents::AgentFamily kimi_agent_family() {
  agents::AgentFamily f;
  f.list = [](const AgentPlace&) {
    std::vector<AgentEntry> out;
    for (const auto& b : kKimiBuiltins) {
      AgentEntry e;
      e.id = std::string("builtin|") + b.name;
      e.name = b.name;
      e.description = b.description;
      out.push_back(std::move(e));
    }
    return out;
  };
  f.read = [](const AgentPlace&, const std::string& id) {
    std::string name = id.size() > 8 && id.starts_with("builtin|") ? id.substr(8) : id;
    for (const auto& b : kKimiBuiltins) {
      if (name != b.name) continue;
      AgentDetail d;
      d.name = b.name;
      d.description = b.description;
      d.system_prompt = b.prompt;
      return d;
    }
    throw AppError::invalid("子Agent 不存在: " + id);
  };
  f.create = [](const AgentPlace&, AgentScope, const AgentInput&) -> std::string {
    throw AppError::invalid(std::string(kKimiNoCustom));
  };
  f.update = [](const AgentPlace&, const std::string& id, const AgentInput&) { refuse_kimi_change(id, "内置子智能体不可编辑"); };
  f.remove = [](const AgentPlace&, const std::string& id) { refuse_kimi_change(id, "内置子智能体不可删除"); };
  f.set_enabled = [](const AgentPlace&, const std::string&, AgentScope, const std::optional<std::string>&, bool) {};
  return f;
}

}  // namespace tw::kimi
