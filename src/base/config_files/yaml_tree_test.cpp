// The config.yaml tree: how scalars are typed and written back, key order, tags, aliases,
// and the documents it refuses. PyYAML (what Hermes reads with) checks what is written.
#include "base/config_files/yaml_tree.h"

#include <gtest/gtest.h>

#include "support/pyyaml.h"
#include "support/testkit.h"

namespace tw::config_files {
namespace {

using Kind = YamlValue::Kind;
using Json = nlohmann::json;

YamlValue parse(std::string_view text) {
  auto v = parse_yaml(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : YamlValue();
}

std::vector<std::string> keys_of(const YamlValue& m) {
  std::vector<std::string> out;
  for (const auto& e : m.entries()) out.push_back(e.key.text());
  return out;
}

TEST(YamlTree, PlainScalarsAreTypedAsPyYamlTypesThemAndKeepTheirText) {
  struct Case {
    std::string text;
    Kind kind;
    Json json;
  };
  const Case cases[] = {
      {"yes", Kind::kBool, true},         {"On", Kind::kBool, true},
      {"off", Kind::kBool, false},        {"y", Kind::kString, "y"},
      {"0755", Kind::kInt, 493},          {"0x1F", Kind::kInt, 31},
      {"0b101", Kind::kInt, 5},           {"1_000", Kind::kInt, 1000},
      {"1:30", Kind::kInt, 90},           {"-12", Kind::kInt, -12},
      {"1e3", Kind::kString, "1e3"},      {"1.0e+3", Kind::kFloat, 1000.0},
      {"1.5", Kind::kFloat, 1.5},         {".5", Kind::kFloat, 0.5},
      {"1.", Kind::kFloat, 1.0},          {".inf", Kind::kFloat, nullptr},
      {"~", Kind::kNull, nullptr},        {"null", Kind::kNull, nullptr},
      {"2001-12-14", Kind::kString, "2001-12-14"},
      {"99999999999999999999", Kind::kInt, 1e20},
      {"hello world", Kind::kString, "hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    YamlValue doc = parse("k: " + c.text + "\n");
    const YamlValue* v = doc.find("k");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind(), c.kind);
    EXPECT_EQ(v->to_json(), c.json);
    // Written back, it is the same scalar for our reader...
    std::string out = emit_yaml(doc);
    EXPECT_EQ(parse(out), doc) << out;
    // ...and for PyYAML the file before and after holds the same value of the same type.
    testkit::TempDir dir;
    testkit::write_file(dir / "a.yaml", "k: " + c.text + "\n");
    testkit::write_file(dir / "b.yaml", out);
    EXPECT_EQ(testkit::py_repr(dir / "a.yaml"), testkit::py_repr(dir / "b.yaml")) << out;
  }
}

TEST(YamlTree, StringsThatLookLikeOtherTypesAreQuotedWhenWritten) {
  const char* texts[] = {"yes", "on", "No", "0755", "1e3", "1.5", "0x10", "1:30", "true", "null", "~", "",
                         "2001-12-14", "=", "<<", "y", "n", ".nan", "-.inf", "1_000", "0o17", "+1"};
  YamlValue doc = YamlValue::mapping();
  for (const char* t : texts) doc.insert(std::string("k") + t, YamlValue::string(t));
  std::string out = emit_yaml(doc);
  testkit::TempDir dir;
  testkit::write_file(dir / "out.yaml", out);
  // Every value stays a str in PyYAML.
  std::string expected = "{";
  bool first = true;
  for (const char* t : texts) {
    if (!first) expected += ", ";
    first = false;
    expected += "'k" + std::string(t) + "': '" + t + "'";
  }
  expected += "}\n";
  EXPECT_EQ(testkit::py_repr(dir / "out.yaml"), expected) << out;
}

TEST(YamlTree, JsonValuesKeepTheirTypesInPyYaml) {
  Json j = Json::parse(R"({"b": true, "f": 2.0, "big": 1e20, "small": 1.5e-7, "i": -3, "s": "x", "n": null,
                           "list": [1, "2", [3]], "obj": {"z": 1, "a": {}}})");
  YamlValue v = yaml_from_json(j);
  EXPECT_EQ(v.to_json(), j);
  testkit::TempDir dir;
  testkit::write_file(dir / "out.yaml", emit_yaml(v));
  EXPECT_EQ(testkit::py_repr(dir / "out.yaml"),
            "{'b': True, 'big': 1e+20, 'f': 2.0, 'i': -3, 'list': [1, '2', [3]], 'n': None, "
            "'obj': {'a': {}, 'z': 1}, 's': 'x', 'small': 1.5e-07}\n");
}

TEST(YamlTree, MappingsKeepOrderAndRemovalMovesTheLastKeyIntoTheGap) {
  YamlValue m = parse("a: 1\nb: 2\nc: 3\nd: 4\n");
  EXPECT_TRUE(m.swap_remove("b"));
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_FALSE(m.swap_remove("zz"));
  m.insert("d", YamlValue::integer(9));
  m.insert("e", YamlValue::integer(5));
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "d", "c", "e"}));
  EXPECT_EQ(m.find("d")->to_json(), 9);
  // Removing the last key leaves the others alone.
  EXPECT_TRUE(m.swap_remove("e"));
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "d", "c"}));
}

TEST(YamlTree, KeysAreLookedUpAsStrings) {
  YamlValue m = parse("1: int\n\"1\": str\ntrue: b\n!!str x: tagged\n");
  EXPECT_EQ(m.find("1")->text(), "str");
  EXPECT_EQ(m.find("true"), nullptr);
  EXPECT_EQ(m.find("x")->text(), "tagged");
}

TEST(YamlTree, TagsAreLookedThroughWhenTestedAndKeptWhenWritten) {
  YamlValue doc = parse("key: !env OPENAI_KEY\nnum: !!str 123\nm: !custom {a: 1}\nl: !!seq [1]\n");
  const YamlValue* key = doc.find("key");
  EXPECT_EQ(key->own_kind(), Kind::kTagged);
  EXPECT_EQ(key->kind(), Kind::kString);
  EXPECT_EQ(key->tag(), "!env");
  EXPECT_EQ(key->text(), "OPENAI_KEY");
  EXPECT_EQ(doc.find("num")->to_json(), "123");
  EXPECT_TRUE(doc.find("m")->is_map());
  EXPECT_NE(doc.find("m")->find("a"), nullptr);
  EXPECT_TRUE(doc.find("l")->is_seq());
  std::string out = emit_yaml(doc);
  EXPECT_NE(out.find("!env OPENAI_KEY"), std::string::npos) << out;
  EXPECT_NE(out.find("!custom"), std::string::npos) << out;
  EXPECT_EQ(parse(out), doc) << out;
}

TEST(YamlTree, AliasesAreExpandedIntoCopies) {
  YamlValue doc = parse("base: &b {x: 1, y: [a]}\nother: *b\nmerged:\n  <<: *b\n  z: 2\n");
  EXPECT_EQ(doc.find("other")->to_json(), Json::parse(R"({"x":1,"y":["a"]})"));
  std::string out = emit_yaml(doc);
  EXPECT_EQ(out.find('&'), std::string::npos) << out;
  EXPECT_EQ(out.find('*'), std::string::npos) << out;
  testkit::TempDir dir;
  testkit::write_file(dir / "a.yaml", "base: &b {x: 1, y: [a]}\nother: *b\nmerged:\n  <<: *b\n  z: 2\n");
  testkit::write_file(dir / "b.yaml", out);
  EXPECT_EQ(testkit::py_repr(dir / "a.yaml"), testkit::py_repr(dir / "b.yaml")) << out;
}

TEST(YamlTree, RefusesDocumentsItCannotHoldSafely) {
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string prev(1, char(c - 1));
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += (i ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  std::string deep(kMaxYamlDepth + 5, '[');
  deep += std::string(kMaxYamlDepth + 5, ']');
  // A chain of aliases that builds a tree deeper than any parsed one.
  std::string chain = "a0: &a0 " + std::string(200, '[') + std::string(200, ']') + "\n";
  chain += "a1: &a1 [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[*a0]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\n";
  struct Case {
    std::string name, text, message;
  };
  const Case cases[] = {
      {"duplicate key", "a: 1\nb: 2\na: 3\n", "duplicate key \"a\""},
      {"duplicate key spelled differently", "1: a\n0x1: b\n", "duplicate key"},
      {"alias explosion", laughs, "more than 250000 nodes"},
      {"recursive alias", "a: &a [1, *a]\n", "recursive alias"},
      {"unknown alias", "a: *nope\n", ""},
      {"deep nesting", deep, "nesting deeper than"},
      {"deep through aliases", chain, "nesting deeper than"},
      {"two documents", "a: 1\n---\nb: 2\n", "more than one document"},
      {"broken syntax", "a: [1, 2\n", ""},
      // Found by the fuzzer: the stray byte was read into the string and the tree could
      // then never be written back; PyYAML refuses such a file outright.
      {"not UTF-8 in a quoted string", "d: \"quoted: \xfftext\"\n", "not valid UTF-8"},
      {"not UTF-8 in a comment", "a: 1 # \xc3\n", "not valid UTF-8"},
      {"tag handle alone at the end", "a: v\n!", "tag without a name"},
      // Found by the fuzzer: PyYAML refuses the whole file over one control character,
      // so Hermes could not read it; it is refused here too, with where it stands.
      {"control character", "1: a\n1.file://5: b\nyes: \x1c\n? !str [complernsx]\n: valu]e\n",
       "character U+001C, which YAML does not allow at line 3, column 6"},
      {"DEL in a comment", "a: 1 # \x7f\n", "U+007F, which YAML does not allow at line 1, column 8"},
      {"C1 control", "a: x\xc2\x9by\n", "U+009B"},
      {"reversed byte order mark", "a: 1\nb: \xef\xbf\xbe\n", "U+FFFE"},
      // Readable, but yaml-cpp's writer turns it into U+FFFD.
      {"noncharacter", "a: \xef\xb7\x90\n", "U+FDD0, which cannot be written back at line 1, column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_yaml(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(YamlTree, RefusedCharactersAreTheOnesPyYamlRefuses) {
  testkit::TempDir dir;
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"a: \x1c\n", true},           {"a: 1 # \x7f\n", true},       {"a: x\xc2\x9by\n", true},
      {"a: \xef\xbf\xbe\n", true},  {"a: \x01\n", true},           {"a: \"x\ty\"\r\n", false},
      {"a: \"x\xc2\x85y\"\n", false},   {"a: \xef\xbb\xbfx\n", false}, {"a: \xf0\x9f\x98\x80\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testkit::write_file(dir / "c.yaml", c.text);
    bool refused = false;
    try {
      parse_yaml(c.text);
    } catch (const std::runtime_error&) {
      refused = true;
    }
    EXPECT_EQ(refused, c.refused) << c.text;
    EXPECT_EQ(testkit::py_repr(dir / "c.yaml") == "<python failed>", c.refused) << c.text;
  }
}

TEST(YamlTree, TaggedCollectionKeysAreWrittenAsExplicitKeys) {
  // Found by the fuzzer: yaml-cpp wrote a tagged collection key without its "? ", and the
  // text it wrote did not parse.
  const std::string texts[] = {
      "1: a\n1.file://5: b\n? !str [complernsx]\n: valu]e\n",
      "? !custom {a: 1, b: [2]}\n: v\n",
      "? !!seq []\n: empty\nnext: 1\n",
      "outer:\n  ? !t [x]\n  : ? !u {y: z}\n    : deep\n",
      // Found by fuzzing: a tagged key past the simple-key length lost its "? " too.
      "? !t " + std::string(1500, 'Y') + "\n: v\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    YamlValue doc = parse(text);
    std::string out;
    ASSERT_NO_THROW(out = emit_yaml(doc));
    EXPECT_EQ(parse(out), doc) << out;
    EXPECT_NE(out.find("? !"), std::string::npos) << out;
  }
}

TEST(YamlTree, ControlAndLineBreakCharactersInStringsAreWrittenAsEscapes) {
  // Escapes may put into a string what PyYAML refuses raw (DEL, C1 controls) or reads as
  // a line break (NEL, U+2028, U+2029): such a string goes out escaped.
  // Found by fuzzing: a CR from its escape was written raw and read back as a line end.
  const std::string text = "k: \"a\\x7fb\\x85c\\u2028d\\u2029e\\x9b \u4e2d\"\nplain: \u4e2d\u6587\ncr: \"\\rN~\"\n";
  YamlValue doc = parse(text);
  std::string out = emit_yaml(doc);
  EXPECT_EQ(parse(out), doc) << out;
  testkit::TempDir dir;
  testkit::write_file(dir / "a.yaml", text);
  testkit::write_file(dir / "b.yaml", out);
  EXPECT_NE(testkit::py_repr(dir / "a.yaml"), "<python failed>");
  EXPECT_EQ(testkit::py_repr(dir / "a.yaml"), testkit::py_repr(dir / "b.yaml")) << out;
  // Strings without such characters keep their letters unescaped.
  EXPECT_NE(out.find("plain: \u4e2d\u6587"), std::string::npos) << out;
}

TEST(YamlTree, CarriageReturnsEndLinesAsInPyYaml) {
  // Found by fuzzing: the CRs stayed at the end of the plain scalar, which then wrote
  // back as a text that read as another value.
  const std::string texts[] = {"mcp_serv .inf\n- -- .inf\n- -.\r\r", "a: 1\r\rb: 2\r", "a: 1\r\nb: [x,\r y]\r\n",
                               "a: |\n  x\r  y\n"};
  testkit::TempDir dir;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    YamlValue doc = parse(text);
    std::string out;
    ASSERT_NO_THROW(out = emit_yaml(doc));
    EXPECT_EQ(parse(out), doc) << out;
    testkit::write_file(dir / "a.yaml", text);
    testkit::write_file(dir / "b.yaml", out);
    EXPECT_NE(testkit::py_repr(dir / "a.yaml"), "<python failed>");
    EXPECT_EQ(testkit::py_repr(dir / "a.yaml"), testkit::py_repr(dir / "b.yaml")) << out;
  }
}

TEST(YamlTree, NelAndNoBreakSpaceEscapesReadAsTheirCharacters) {
  // Found by fuzzing: "\N" and "\_" came out of yaml-cpp as lone bytes, not UTF-8, and the
  // string could not be written back.
  const std::string text = "- \"\\Nab\\_c\"\n- \"x\\N\"\n";
  YamlValue doc = parse(text);
  ASSERT_EQ(doc.items().size(), 2u);
  EXPECT_EQ(doc.items()[0].text(), "\u0085ab\u00a0c");
  EXPECT_EQ(doc.items()[1].text(), "x\u0085");
  std::string out;
  ASSERT_NO_THROW(out = emit_yaml(doc));
  EXPECT_EQ(parse(out), doc) << out;
  testkit::TempDir dir;
  testkit::write_file(dir / "a.yaml", text);
  testkit::write_file(dir / "b.yaml", out);
  EXPECT_EQ(testkit::py_repr(dir / "a.yaml"), testkit::py_repr(dir / "b.yaml")) << out;
}

TEST(YamlTree, StringsThatLookLikeDocumentMarkersAreQuoted) {
  // Found by fuzzing: "  --- 2" is the string "--- 2", which was written plain and read
  // back as a new document holding 2.
  const std::string texts[] = {"  --- 2", "- --- x\n- ... y\n- '---'\n", "k: \"...\"\n"};
  testkit::TempDir dir;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    YamlValue doc = parse(text);
    std::string out;
    ASSERT_NO_THROW(out = emit_yaml(doc));
    EXPECT_EQ(parse(out), doc) << out;
    testkit::write_file(dir / "a.yaml", text);
    testkit::write_file(dir / "b.yaml", out);
    EXPECT_EQ(testkit::py_repr(dir / "a.yaml"), testkit::py_repr(dir / "b.yaml")) << out;
  }
}

TEST(YamlTree, ValuesWithoutJsonFormAnswerNothing) {
  EXPECT_FALSE(parse("? [a]\n: 1\n").to_json().has_value());
  EXPECT_FALSE(parse("x: {~: 1}\n").to_json().has_value());
  EXPECT_EQ(parse("1: a\n1.5: b\nyes: c\n").to_json(), Json::parse(R"({"1":"a","1.5":"b","true":"c"})"));
}

TEST(YamlTree, ComplexKeysAndOddStringsSurviveARewrite) {
  // PyYAML cannot hold a list as a key, so it reads the file without the first entry.
  const std::string complex_key = "? [a, b]\n: pair\n";
  const std::string text =
      "multi: |\n  line one\n  line two\n"
      "quote: \"it's \\\"x\\\"\"\n"
      "colon: 'a: b'\n"
      "hash: 'a #b'\n"
      "unicode: 中文\n"
      "empty_map: {}\n"
      "empty_list: []\n"
      "nul: ~\n";
  YamlValue doc = parse(complex_key + text);
  std::string out = emit_yaml(doc);
  EXPECT_EQ(parse(out), doc) << out;
  ASSERT_TRUE(out.starts_with("? ")) << out;
  testkit::TempDir dir;
  testkit::write_file(dir / "a.yaml", text);
  testkit::write_file(dir / "b.yaml", emit_yaml(parse(text)));
  EXPECT_EQ(testkit::py_repr(dir / "a.yaml"), testkit::py_repr(dir / "b.yaml")) << out;
}

}  // namespace
}  // namespace tw::config_files
