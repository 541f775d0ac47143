// The answer stream's writer against the tree conversion: the same bytes for every chunk
// of a table of streams (text, reasoning, tool calls split across chunks, usage, escapes,
// broken chunks), and for every cut of every chunk, so the scanner never reads a chunk
// differently from the JSON parser.
#include "drivers/codex/relay/convert/stream_writer.h"

#include <gtest/gtest.h>

#include "base/core/core.h"
#include "base/http/http.h"
#include "base/text/text.h"

namespace tw::codex::relay {
namespace {

struct Stream {
  const char* name;
  std::vector<std::string> payloads;
  int tools = 0;  // 0 plain functions, 1 custom and namespaced tools
};

RelayToolMap map_for(int tools) {
  RelayToolMap m;
  if (tools == 1) {
    m.custom_tools["shell_free"] = RelayCustomTool{"shell", false};
    m.custom_tools["apply_patch_add_file"] = RelayCustomTool{"apply_patch", true};
    m.namespaced_functions["files__read"] = RelayFunctionOrigin{"files", "read"};
    m.has_custom_tools = m.has_namespaced_functions = true;
  }
  return m;
}

ChatStreamState fresh(int tools) {
  Json request{{"model", "gpt-5.5"}, {"instructions", "be brief"}, {"tools", Json::array()}};
  return new_chat_stream_state("resp_0123456789abcdef0123456789abcdef", request, map_for(tools));
}

std::string text(const std::string& escaped_json_string, const char* extra = "") {
  return std::string(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)") +
         R"("model":"m0","choices":[{"index":0,"delta":{"content":)" + escaped_json_string + "}" + extra +
         "}]}";
}
std::string reasoning(const std::string& s) {
  return R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"reasoning_content":)" + s + "}}]}";
}
std::string args(int index, const std::string& s) {
  return R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(index) +
         R"(,"function":{"arguments":)" + s + "}}]}}]}";
}
std::string call(int index, const char* id, const char* name) {
  return R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(index) +
         R"(,"id":")" + id + R"(","type":"function","function":{"name":")" + name + R"(","arguments":""}}]}}]})";
}
const std::string kFinish = R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
const std::string kToolsFinish = R"({"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})";
const std::string kUsage =
    R"({"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":120,"completion_tokens":30,"total_tokens":150,)"
    R"("prompt_tokens_details":{"cached_tokens":100},"completion_tokens_details":{"reasoning_tokens":7}}})";

// An answer long enough for the closing events to be written around the text.
std::vector<std::string> long_answer() {
  std::vector<std::string> out;
  for (int i = 0; i < 1500; ++i) out.push_back(text(R"("line \"q\" \u00e9\ud83d\ude00 tab\t 中文 )" + std::to_string(i) + R"( padding padding padding\n")"));
  out.push_back(kFinish);
  return out;
}

std::vector<Stream> streams() {
  return {
      {"long text", long_answer()},
      {"long text whose last fragment comes with the finish reason", [] {
         auto a = long_answer();
         a.back() = text(R"("last \"one\" \u0001 ")", R"(,"finish_reason":"stop")");
         a.push_back(kUsage);
         return a;
       }()},
      {"long reasoning closed by the text", [] {
         std::vector<std::string> a;
         for (int i = 0; i < 1500; ++i) a.push_back(reasoning(R"("step \"s\" \u00e9 中文 )" + std::to_string(i) + R"( more words\n")"));
         a.push_back(text(R"("the answer")"));
         a.push_back(reasoning(R"("second thought")"));
         a.push_back(text(R"("more")"));
         a.push_back(kFinish);
         return a;
       }()},
      {"fragments whose surroundings change",
       {text(R"("a")"), text(R"("b")"), text(R"("c")", R"(,"finish_reason":null)"), text(R"("d")", R"(,"finish_reason":null)"),
        R"({"id":"chatcmpl-2","object":"chat.completion.chunk","created":1700000000,"model":"m0","choices":[{"index":0,"delta":{"content":"e"}}]})",
        text(R"("f")"), text(R"("")"), text(R"("g","content":"twice")"), text(R"("h","role":"assistant")"),
        text(R"("i\"")"), text(R"("j","content":7)"), text(R"("k\ud800")"), text("\"raw \xff\""), text(R"("l")"),
        R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"reasoning_content":"r1"}}]})",
        R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"reasoning_content":"r2"}}]})", text(R"("m")"),
        text(R"("n")"), text(R"("o")", R"(,"finish_reason":"stop")"), text(R"("after the end")"), kUsage}},
      {"long text with each escape at each place of a word", [] {
         // Fragments of 1 to 17 bytes, so the escapes of the closing texts fall at every
         // offset of the escaper's eight-byte words, and next to bytes that need none.
         const char* escapes[] = {R"(\")", R"(\\)", R"(\n)", R"(\u0001)", R"(\u001f)", R"(\u007f)", R"(\u00e9)", " ", "~"};
         std::vector<std::string> a;
         for (int i = 0; i < 9000; ++i) {
           std::string f(size_t(i % 17), 'x');
           f.insert(size_t(i % 7) % (f.size() + 1), escapes[i % 9]);
           a.push_back(text("\"" + f + "\""));
         }
         a.push_back(kFinish);
         return a;
       }()},
      {"long text left open", [] {
         auto a = long_answer();
         a.pop_back();
         return a;
       }()},
      {"text",
       {text(R"("Hel")"), text(R"("lo")"), text(R"(" wor")", R"(,"finish_reason":null)"), text(R"("ld")"), kFinish,
        kUsage}},
      {"escapes",
       {text(R"("a\nb")"), text(R"("q\"uote\\ \/ \b\f\r\t")"), text(R"("\u00e9\u4e2d\ud83d\ude00")"),
        text(R"("\u0000\u001f\u007f")"), text("\"raw 中文 \xF0\x9F\x98\x80\""), text(R"("\uD83D\uDE00 upper")"),
        text(R"("<\u002f>")"), kFinish}},
      {"reasoning",
       {reasoning(R"("think")"), reasoning(R"(" \"more\"\n")"), reasoning(R"("\u00fc")"), text(R"("answer")"),
        reasoning(R"("again")"), text(R"(" and")"), kFinish, kUsage}},
      {"reasoning and text in one delta",
       {R"({"id":"x","choices":[{"delta":{"reasoning_content":"r","content":"c"}}]})", text(R"("d")"), kFinish}},
      {"tool call split across chunks",
       {text(R"("Running it.")"), call(0, "call_1", "exec_command"), args(0, R"("{\"cmd\":")"),
        args(0, R"("\"ls -la\"")"), args(0, R"("}")"), call(1, "call_2", "exec_command"),
        args(1, R"("{\"cmd\":\"pwd\"}")"), kToolsFinish, kUsage}},
      {"custom and namespaced tools",
       {call(0, "call_a", "shell_free"), args(0, R"("{\"input\":")"), args(0, R"("\"echo \u00e9\"}")"),
        call(1, "call_b", "files__read"), args(1, R"("{\"path\":")"), args(1, R"("\"a.txt\"}")"),
        call(2, "call_c", "apply_patch_add_file"), args(2, R"("{\"path\":\"n.txt\",")"),
        args(2, R"("\"content\":\"x\\n\"}")"), kToolsFinish},
       1},
      {"provider repeats the id and sends the name late",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1"}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"arguments":"{"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"shell_free"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"}"}}]}}]})", kFinish},
       1},
      {"usage shapes",
       {text(R"("a")"), R"({"choices":[{"delta":{"content":"b"}}],"usage":null})",
        R"({"choices":[{"delta":{"content":"c"}}],"usage":{"input_tokens":5,"output_tokens":2}})",
        R"({"usage":{"prompt_tokens":9}})", R"({"choices":[],"usage":{"prompt_tokens":11}})"}},
      {"errors and broken chunks",
       {R"({"error":{"message":"rate limited","type":"rate_limit"}})", "not json at all", text(R"("ok")"),
        R"({"choices":[{"delta":{"content":"trunc")", text(R"("x")") + " trailing", text(R"("\ud800 lone")"),
        text(R"("\udc00 low")"), text(R"("bad \x escape")"), "{\"choices\":[{\"delta\":{\"content\":\"raw\x01\"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"bad \xff byte\"}}]}", text(R"("after")"), "[1,2,3]", "\"str\"",
        R"({"choices":{"delta":{"content":"not an array"}}})", kFinish}},
      {"members the scanner leaves to the tree",
       {text(R"("a")"), R"({"choices":[{"delta":{"content":"one","content":"two"}}]})",
        R"({"choices":[{"delta":{"c\u006fntent":"escaped key"}}]})",
        R"({"created":1.5,"choices":[{"delta":{"content":"fraction"}}]})",
        R"({"created":1e3,"choices":[{"delta":{"content":"exponent"}}]})",
        R"({"created":123456789012345678901234,"choices":[{"delta":{"content":"big"}}]})",
        R"({"x":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]],"choices":[{"delta":{"content":"deep"}}]})",
        R"({"choices":[{"delta":{"content":"c1"}},{"delta":{"content":"c2"}},{"nodelta":1},7,{"delta":5,"finish_reason":"null"}]})",
        R"({"choices":[{"delta":{"content":"f"},"finish_reason":"n\u0075ll"}]})",
        R"({"choices":[{"delta":{"content":"g","role":"assistant","refusal":null},"logprobs":null,"finish_reason":""}]})",
        R"({ "choices" : [ { "delta" : { "content" : "spaced" } } ] } )", R"({"choices":[{"delta":{"content":7}}]})",
        R"({"choices":[{"delta":{"content":""}}]})", R"({"choices":[{"delta":{"content":null}}]})",
        R"({"choices":[{"delta":{"tool_calls":"no"}}]})", R"({"choices":[{"delta":{"tool_calls":[]}}]})", kFinish}},
      {"tool call indexes",
       {call(0, "call_1", "exec_command"), R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":"0","function":{"arguments":"x"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1.5,"function":{"arguments":"y"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":-3,"function":{"arguments":"z"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":"flat"}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":{"obj":1}}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0},{"index":0,"function":{"arguments":"w"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":5,"function":{"arguments":"new"}}]}}]})", kToolsFinish}},
  };
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s;
  return out;
}

TEST(ChatStreamWriter, WritesWhatTheTreeConversionWrites) {
  size_t scanned = 0, framed = 0;
  for (const Stream& st : streams()) {
    SCOPED_TRACE(st.name);
    ChatStreamState tree = fresh(st.tools);
    ChatStreamWriter writer(fresh(st.tools));
    std::string out;
    for (size_t i = 0; i < st.payloads.size(); ++i) {
      std::string expected = joined(chat_chunk_to_responses_events(tree, st.payloads[i]));
      out.clear();
      writer.chunk(st.payloads[i], out);
      ASSERT_EQ(out, expected) << "payload " << i << ": " << st.payloads[i];
    }
    out.clear();
    writer.finish(out);
    EXPECT_EQ(out, joined(finish_responses_stream(tree)));
    scanned += writer.scanned();
    framed += writer.framed();
  }
  // The scanner, not only the tree, produced most of these bytes, and most of the long
  // answers' chunks were read against the chunk before.
  EXPECT_GT(scanned, 30u);
  EXPECT_GT(framed, 4000u);
}

// A chunk cut anywhere (or with a byte changed) reads the same both ways, whatever the
// state the stream is in when it arrives. One case a state, so that the instrumented runs
// share the work out.
struct Prime {
  const char* name;
  std::vector<std::string> chunks;
  int tools;
};

class EveryCutOfEveryChunk : public ::testing::TestWithParam<Prime> {};

TEST_P(EveryCutOfEveryChunk, ReadsTheSame) {
  const auto& [name, prime, tools] = GetParam();
  std::vector<std::string> chunks;
  for (const Stream& st : streams()) {
    if (std::string_view(st.name).starts_with("long")) continue;  // the same chunks 1,500 times
    for (const auto& p : st.payloads) chunks.push_back(p);
  }
  for (const std::string& chunk : chunks) {
    for (size_t cut = 1; cut <= chunk.size(); ++cut) {
      for (int variant = 0; variant < 2; ++variant) {
        std::string piece = chunk.substr(0, cut);
        if (variant == 1) {
          if (cut == chunk.size()) continue;
          piece = chunk;
          piece[cut - 1] = piece[cut - 1] == '"' ? '\\' : '"';
        }
        ChatStreamState tree = fresh(tools);
        ChatStreamWriter writer(fresh(tools));
        std::string sink;
        for (const auto& p : prime) {
          chat_chunk_to_responses_events(tree, p);
          writer.chunk(p, sink);
        }
        std::string expected = joined(chat_chunk_to_responses_events(tree, piece));
        std::string out;
        writer.chunk(piece, out);
        ASSERT_EQ(out, expected) << piece;
        std::string fin_tree = joined(finish_responses_stream(tree)), fin;
        writer.finish(fin);
        ASSERT_EQ(fin, fin_tree) << piece;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ChatStreamWriter, EveryCutOfEveryChunk,
    ::testing::Values(Prime{"Text", {text(R"("open")")}, 0},
                      Prime{"Reasoning", {reasoning(R"("open")")}, 0},
                      // The second chunk is the frame the next one is compared with.
                      Prime{"TextFramed", {text(R"("open")"), text(R"("more")")}, 0},
                      Prime{"ReasoningFramed", {reasoning(R"("open")"), reasoning(R"("more")")}, 0},
                      Prime{"KnownCall", {call(0, "call_1", "exec_command")}, 0},
                      Prime{"FreeFormCall", {call(0, "call_1", "shell_free")}, 1}),
    [](const ::testing::TestParamInfo<Prime>& info) { return std::string(info.param.name); });

// The answer stream gives the scanner each line as it came and makes a line valid UTF-8
// only when the scanner does not take it: so no payload with a byte that is not UTF-8 may
// be taken, wherever the byte stands and whether or not the chunk matches the frame of the
// one before.
TEST(ChatStreamWriter, TheScannerTakesNoChunkThatIsNotUtf8) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a byte above ASCII alone, inside the fragment", text("\"bad \xff byte\"")},
      {"a character cut short", text("\"cut \xe4\xb8\"")},
      {"an overlong slash", text("\"over \xc0\xaf long\"")},
      {"a surrogate written as UTF-8", text("\"half \xed\xa0\x80 pair\"")},
      {"a lead byte at the fragment's end", text("\"end \xf0\"")},
      {"inside another string of the chunk",
       std::string(R"({"id":"chat)") + "\xff" + R"(-1","object":"chat.completion.chunk","created":1700000000,)" +
           R"("model":"m0","choices":[{"index":0,"delta":{"content":"fine"}}]})"},
      {"inside a key", std::string(R"({"id":"chatcmpl-1","k)") + "\xff" + R"(y":1,"choices":[{"delta":{"content":"fine"}}]})"},
      {"outside every string",
       std::string(R"({"id":"chatcmpl-1",)") + "\xff" + R"("choices":[{"delta":{"content":"fine"}}]})"},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    ChatStreamWriter writer(fresh(0));
    std::string out;
    writer.chunk(text(R"("open")"), out);
    // Read by the scanner: the frame the next chunk is compared with.
    ASSERT_TRUE(writer.chunk_if_scanned(text(R"("more")"), out));
    const std::string before = out;
    EXPECT_FALSE(writer.chunk_if_scanned(payload, out));
    EXPECT_EQ(out, before);
    // A valid chunk of the same frame is still taken after it.
    EXPECT_TRUE(writer.chunk_if_scanned(text(R"("\u00e9 \u4e2d")"), out));
  }
}

// One line as the answer stream reads it: a data line's payload through the scanner, or
// through the tree once the line is valid UTF-8.
void read_line(ChatStreamWriter& w, std::string_view raw, std::string& out) {
  auto data = [&](std::string_view line) {
    if (!line.starts_with("data:")) return;
    std::string_view payload = helpers::trim_ascii(line.substr(5));
    if (!payload.empty() && payload != "[DONE]") w.chunk(payload, out);
  };
  if (raw.starts_with("data:")) {
    std::string_view payload = helpers::trim_ascii(raw.substr(5));
    if (!payload.empty() && payload != "[DONE]" && w.chunk_if_scanned(payload, out)) return;
  }
  if (is_valid_utf8(raw)) return data(raw);
  const std::string fixed = lossy_utf8(raw);
  data(fixed);
}

// A stream's lines read in place wherever frame_lines takes them, and by the line reader
// elsewhere, give the bytes the line reader alone gives, wherever the reads are cut: the
// lines taken in place are whole data lines of the frame, within the cap, and nothing else.
TEST(ChatStreamWriter, LinesReadInPlaceReadAsTheLineReaderReadsThem) {
  constexpr size_t kCap = 400;
  const std::string long_fragment(kCap, 'y');
  const std::vector<std::string> lines = {
      "data: " + text(R"("open")") + "\n\n",
      "data: " + text(R"("one")") + "\n\n",
      "data: " + text(R"("two")") + "\n\n\n",
      "data:" + text(R"("no space")") + "\n\n",
      "data:  " + text(R"("two spaces")") + "\n\n",
      "data: " + text(R"("cr")") + "\r\n\r\n",
      "data: " + text(R"("escaped \"q\" \u00e9\n")") + "\n",
      "data: " + text(R"("")") + "\n\n",
      ": a comment\n",
      "event: chunk\n",
      "data: " + text(R"("after the comment")") + "\n\n",
      "data: " + text(R"("trailing space")") + " \n\n",
      "data: " + text(R"("trailing byte")") + "x\n\n",
      "data: " + text(R"("quote inside "")") + "\n\n",
      "data: " + text("\"raw \xff byte\"") + "\n\n",
      "data: " + text(R"("raw \u0001 control")") + "\n\n",
      "data: " + text("\"bad \x01 raw control\"") + "\n\n",
      "data: " + text(R"("changed frame")", R"(,"finish_reason":null)") + "\n\n",
      "data: " + text(R"("the new frame")", R"(,"finish_reason":null)") + "\n\n",
      "data: " + reasoning(R"("a thought")") + "\n\n",
      "data: " + text(R"("back to text")") + "\n\n",
      "data: " + text(R"("again")") + "\n\n",
      "data: " + text("\"" + long_fragment + "\"") + "\n\n",
      "data: " + text(R"("after the long line")") + "\n\n",
      "data: " + kFinish + "\n\n",
      "data: [DONE]\n\n",
  };
  std::string stream;
  for (const auto& l : lines) stream += l;

  std::string expected;
  {
    ChatStreamWriter w(fresh(0));
    http::SseLineReader reader(kCap);
    reader.feed_unchecked(stream, [&](std::string_view l) { read_line(w, l, expected); });
    EXPECT_EQ(reader.dropped_lines(), 1u);
  }
  size_t in_place = 0;
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    ChatStreamWriter w(fresh(0));
    http::SseLineReader reader(kCap);
    std::string out;
    for (std::string_view read : {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
      auto on_line = [&](std::string_view l) { read_line(w, l, out); };
      while (!read.empty()) {
        if (reader.pending() == 0 && reader.dropped_lines() == 0) {
          const size_t taken = w.frame_lines(read, kCap, out);
          if (cut == 0) in_place += taken;
          read.remove_prefix(taken);
          if (read.empty()) break;
        }
        const size_t nl = read.find('\n');
        const size_t n = nl == std::string_view::npos ? read.size() : nl + 1;
        reader.feed_unchecked(read.substr(0, n), on_line);
        read.remove_prefix(n);
      }
    }
    ASSERT_EQ(out, expected) << "cut at " << cut;
  }
  // Lines of the frame were read in place, not only by the reader: as many bytes as six
  // lines of the frame at least.
  EXPECT_GE(in_place, 6 * lines[1].size());
}

}  // namespace
}  // namespace tw::codex::relay
