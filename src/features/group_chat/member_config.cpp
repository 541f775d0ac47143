// A member's agent settings as its hidden task's configuration. The member keeps free texts
// (its page offers each family's own choices); here they become the task's enums, the
// member's family reading the texts its settings use.
#include "features/group_chat/manager.h"

namespace tw::group_chat {

namespace {

using store::NewTaskConfig;

// What a family that registered no settings of its own reads: the shared columns.
const driver::FamilySettings kSharedColumns;

}  // namespace

NewTaskConfig member_task_config(const store::GroupMember& m, const driver::FamilySettings* family) {
  NewTaskConfig c;
  c.cli_kind = m.cli_kind;
  c.model = store::Model::kOpus;
  c.effort = store::Effort::kMax;
  c.permission_mode = store::PermissionMode::kDefault;
  // The family's own columns start from NewTaskConfig's defaults.
  (family ? family : &kSharedColumns)->member_config(m, c);
  return c;
}

void apply_member_config(store::Conn& conn, int64_t task_id, const store::GroupMember& m,
                         const driver::FamilySettings* family) {
  store::set_task_cli_kind(conn, task_id, m.cli_kind);
  NewTaskConfig c = member_task_config(m, family);
  store::update_task_model_config(conn, task_id, c.model, c.effort, c.permission_mode, c.provider_id, c.provider_model);
  if (family) family->apply_member_config(conn, task_id, c);
}

}  // namespace tw::group_chat
