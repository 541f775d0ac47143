// Claude Code's and Qoder's descriptions, which the application walks with every other
// family's. Claude Code also lends its settings files' readers to the families built on them.
#pragma once

#include "drivers/driver/family.h"

namespace tw::claude {

driver::FamilyDescription claude_description();
driver::FamilyDescription qoder_description();

}  // namespace tw::claude
