// dispatch::Args: every argument reader on the keys of a command call's JSON arguments.
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/core/events.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "fuzz/fuzz.h"

namespace {
struct NullSink : tw::EventSink {
  void emit(std::string_view, nlohmann::json) override {}
  void emit_text(std::string_view, std::string) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boost::asio::io_context io;
  static NullSink sink;
  static tw::dispatch::App app(io, sink);
  auto v = nlohmann::json::parse(tw::fuzz::as_text(data, size), nullptr, false);
  if (v.is_discarded()) return 0;
  tw::dispatch::CommandCall call{"fuzz_command", v, std::nullopt, {}};
  tw::dispatch::Args args(app, call);
  auto each = [&](auto read) {
    for (const char* key : {"a", "b", "taskId", "text"}) {
      try {
        read(key);
      } catch (const tw::dispatch::ArgError&) {
      }
    }
  };
  each([&](const char* k) { args.text(k); });
  each([&](const char* k) { args.flag(k); });
  each([&](const char* k) { args.integer(k); });
  each([&](const char* k) { args.u32(k); });
  each([&](const char* k) { args.number(k); });
  each([&](const char* k) { args.opt_text(k); });
  each([&](const char* k) { args.opt_integer(k); });
  each([&](const char* k) { args.opt_flag(k); });
  each([&](const char* k) { args.text_list(k); });
  each([&](const char* k) { args.byte_list(k); });
  each([&](const char* k) { args.value(k); });
  each([&](const char* k) { args.opt_value(k); });
  return 0;
}
