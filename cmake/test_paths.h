// Where the checkout and the build folder are, for tests. The paths live in one generated
// source per build folder rather than in compile flags, so a fresh clone elsewhere still
// hits the compiler cache for every test file.
#pragma once
#include <string>
const char* tw_test_source_dir();
const char* tw_test_binary_dir();
const char* tw_test_program();
#define TW_SOURCE_DIR (tw_test_source_dir())
#define TW_BINARY_DIR (tw_test_binary_dir())
#define TW_PROGRAM (tw_test_program())
// A mkdtemp template for `leaf` (ending in XXXXXX) under the temporary folder the test was
// given (TMPDIR), never a literal /tmp: a developer's run may have that read-only or shared.
std::string tw_temp_template(const char* leaf);
