// What the watchdog needs of the in-flight registry to sleep without a timer while nothing
// is in flight. Kept apart from inflight.h, which nearly every room includes.
#pragma once

#include <cstddef>

namespace tw::dispatch {

size_t inflight_count();
// Called (outside the registry's lock) each time an entry goes into an empty registry.
// One hook per process; nullptr removes it.
void set_inflight_armed_hook(void (*hook)());

}  // namespace tw::dispatch
