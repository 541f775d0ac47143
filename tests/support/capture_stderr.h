// Standard error captured for a test, like GoogleTest's own capture, but kept in the test's
// temporary folder: GoogleTest's writes to /tmp, which a test may not be able to write.
#pragma once

#include <string>

namespace tw::testing {

// What the process writes to its standard error from now on is kept, until captured_stderr().
void capture_stderr();
// Gives standard error back and answers what was written to it since capture_stderr().
std::string captured_stderr();

}  // namespace tw::testing
