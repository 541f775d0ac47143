// dsh's description, which the application walks with every other family's.
#pragma once

#include "drivers/driver/family.h"

namespace tw::dsh {

driver::FamilyDescription description();

}  // namespace tw::dsh
