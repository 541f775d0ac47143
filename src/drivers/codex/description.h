// Codex's description, which the application walks with every other family's.
#pragma once

#include "drivers/driver/family.h"

namespace tw::codex {

driver::FamilyDescription description();

}  // namespace tw::codex
