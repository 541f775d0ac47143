// ICU's common library (and the 30 MB data library it brings) is opened at the first call
// that needs it, not by the loader at every start: it binds all of its functions and
// relocates thousands of its own entries as it is loaded, while a start asks it nothing;
// only case folding, a mention's letters and dsh's case changes do. The seven functions
// those rooms call are defined here under ICU's own (versioned) names and forward to the
// library, opened once with its symbols kept out of the global scope; the compiler holds
// each definition to ICU's declaration. Without the library each call fails as ICU fails a
// call whose data is missing (U_MISSING_RESOURCE_ERROR), which every caller already
// handles by leaving the text as it is, and one line says why the library did not load.
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <mutex>
#include <string>

#include "base/core/core.h"

namespace {

// The name a function has in this ICU version's library (u_charType_72 for u_charType).
#define TW_ICU_NAME_TEXT(name) TW_ICU_NAME_TEXT2(name)
#define TW_ICU_NAME_TEXT2(name) #name

#define TW_ICU_FUNCTIONS(X) \
  X(u_hasBinaryProperty) X(u_charType) X(u_strToUpper) X(u_strToLower) X(ucasemap_open) X(ucasemap_close) \
  X(ucasemap_utf8ToLower)

struct Icu {
#define TW_SLOT(name) decltype(&::name) name = nullptr;
  TW_ICU_FUNCTIONS(TW_SLOT)
#undef TW_SLOT
};

const Icu& lib() {
  static Icu icu;
  static std::once_flag once;
  std::call_once(once, [] {
    // All or none: each forwarder asks only for its own function.
    Icu bound;
    if (tw::load_library("libicuuc.so." U_ICU_VERSION_SHORT, "[text]",
                         "cannot load ICU, text keeps its case and letters are not told apart", [&](void* handle) {
                           bool all = true;
#define TW_BIND(name) all = all && tw::bind_symbol(handle, TW_ICU_NAME_TEXT(name), bound.name);
                           TW_ICU_FUNCTIONS(TW_BIND)
#undef TW_BIND
                           return all;
                         }).empty()) {
      icu = bound;
    }
  });
  return icu;
}

// What a call without the library reports, unless an earlier call's failure is there.
int32_t missing(UErrorCode* error) {
  if (error && U_SUCCESS(*error)) *error = U_MISSING_RESOURCE_ERROR;
  return 0;
}

}  // namespace

extern "C" {

UBool u_hasBinaryProperty(UChar32 c, UProperty which) {
  return lib().u_hasBinaryProperty ? lib().u_hasBinaryProperty(c, which) : false;
}

int8_t u_charType(UChar32 c) { return lib().u_charType ? lib().u_charType(c) : static_cast<int8_t>(U_UNASSIGNED); }

int32_t u_strToUpper(UChar* dest, int32_t capacity, const UChar* src, int32_t length, const char* locale,
                     UErrorCode* error) {
  return lib().u_strToUpper ? lib().u_strToUpper(dest, capacity, src, length, locale, error) : missing(error);
}

int32_t u_strToLower(UChar* dest, int32_t capacity, const UChar* src, int32_t length, const char* locale,
                     UErrorCode* error) {
  return lib().u_strToLower ? lib().u_strToLower(dest, capacity, src, length, locale, error) : missing(error);
}

UCaseMap* ucasemap_open(const char* locale, uint32_t options, UErrorCode* error) {
  if (lib().ucasemap_open) return lib().ucasemap_open(locale, options, error);
  missing(error);
  return nullptr;
}

// A map exists only when the library made it.
void ucasemap_close(UCaseMap* map) {
  if (lib().ucasemap_close) lib().ucasemap_close(map);
}

int32_t ucasemap_utf8ToLower(const UCaseMap* map, char* dest, int32_t capacity, const char* src, int32_t length,
                             UErrorCode* error) {
  return lib().ucasemap_utf8ToLower ? lib().ucasemap_utf8ToLower(map, dest, capacity, src, length, error)
                                    : missing(error);
}

}  // extern "C"
