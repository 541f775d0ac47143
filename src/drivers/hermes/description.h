// Hermes's description, which the application walks with every other family's.
#pragma once

#include "drivers/driver/family.h"

namespace tw::hermes {

driver::FamilyDescription description();

}  // namespace tw::hermes
