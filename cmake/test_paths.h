// Where the checkout and the build folder are, for tests. The paths live in one generated
// source per build folder rather than in compile flags, so a fresh clone elsewhere still
// hits the compiler cache for every test file.
#pragma once
const char* tw_test_source_dir();
const char* tw_test_binary_dir();
const char* tw_test_program();
#define TW_SOURCE_DIR (tw_test_source_dir())
#define TW_BINARY_DIR (tw_test_binary_dir())
#define TW_PROGRAM (tw_test_program())
