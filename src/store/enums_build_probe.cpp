// Compiled by a build test, never linked: with TW_PROBE_UNNAMED an enum gains an
// enumerator its wire names leave out, which must fail the build.
#include "store/enums.h"

namespace tw::store {

enum class ProbeKind { kFirst, kSecond, kThird };
#ifdef TW_PROBE_UNNAMED
TW_STORE_WIRE_NAMES(ProbeKind, "first", "second")
#else
TW_STORE_WIRE_NAMES(ProbeKind, "first", "second", "third")
#endif

}  // namespace tw::store
