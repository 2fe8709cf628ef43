/*
 * Checks writing, reading and the decoding of members onto a record by giving small inputs to
 * encodeJSON, parseJSON and JsonFields and comparing exact results. The writing tests go through
 * encode, which turns a failure into text, so one string comparison covers both outcomes. The
 * decoding tests go through decodeInto: text is parsed, then recordFields binds names to the
 * fields of a Record, whose values are looked at afterwards. The last test sets parseJSON beside
 * the library's own parser and compares the two as typed text. The tests share no state, so their
 * order does not matter.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessel {
namespace {

std::string encode(const Json& v) {
  // A failure becomes a string no expected value equals, so a test shows the message instead of
  // reading an empty result.
  Result<std::string> r = encodeJSON(v);
  return r ? *r : "ERROR: " + r.error().message();
}

TEST(JsonWriteTest, ObjectsAreCompactWithSortedKeys) {
  Json body = {{"version", "1.0"},
               {"agent_key", "K"},
               {"platform", "linux/amd64"},
               {"nested", {{"z", 1}, {"a", true}}},
               {"list", Json::array({1, "x"})}};
  EXPECT_EQ(encode(body),
            R"({"agent_key":"K","list":[1,"x"],"nested":{"a":true,"z":1},"platform":"linux/amd64","version":"1.0"})");
}

// U+2028 is valid UTF-8 and still comes out as an escape, while é passes through as its two bytes.
// A four-byte sequence cut after three bytes gives three replacement characters, not one.
TEST(JsonWriteTest, TextsAreEscapedSafely) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff!", R"("bad\ufffd!")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},  // each invalid byte on its own
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(Json(c.in)), c.want) << c.want;
}

// The rows sit on both sides of the change to exponent form: 1e20 is written out in full and 1e21
// is not, 1e-5 is written out and 1e-7 is not.
TEST(JsonWriteTest, NumbersUseTheShortestExactForm) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {100.0, "100"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456789.0, "123456789"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {33.333333333333336, "33.333333333333336"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(Json(c.in)), c.want) << c.want;
  // The lowest value is built as a subtraction because 9223372036854775808 alone does not fit a
  // signed 64-bit literal.
  EXPECT_EQ(encode(Json(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(encode(Json(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_FALSE(encodeJSON(Json(std::nan(""))));
  // The infinity sits inside an object, so the failure has to come up from a nested value.
  EXPECT_FALSE(encodeJSON(Json{{"x", std::numeric_limits<double>::infinity()}}));
}

// count starts at -1, so a field left alone can be told from one that was given 0.
struct Record {
  std::string name;
  int64_t count = -1;
  bool on = false;
  double ratio = 0;
  std::string message;
};

// The returned fields hold pointers into r, so r must outlive them. The nested set may be moved
// away because it points at r.message, not at anything local.
JsonFields recordFields(Record& r) {
  JsonFields nested;
  nested.text("message", &r.message);
  JsonFields f;
  f.text("name", &r.name).int64("count", &r.count).flag("on", &r.on).number("ratio", &r.ratio);
  f.object("config", std::move(nested));
  return f;
}

// The result tests true on failure, whether the parse or the decode failed. When the parse fails,
// r is untouched.
Error decodeInto(Record& r, std::string_view text, WrongType mode) {
  Result<OrderedJson> doc = parseJSON(text, JsonDocument::kWhole);
  if (!doc) return doc.error();
  return recordFields(r).decode(*doc, mode);
}

// NAME sets "a" and the later name replaces it with "b". The strict mode shows that an unknown
// member is no error, and that the integer 2 suits a double field.
TEST(JsonReadTest, MembersMatchIgnoringCaseAndTheLastOneWins) {
  Record r;
  ASSERT_FALSE(decodeInto(r, R"({"NAME":"a","Count":3,"name":"b","unknown":[1],"On":true,"ratio":2,
                                 "config":{"MESSAGE":"hi"}})",
                          WrongType::kFail));
  EXPECT_EQ(r.name, "b");
  EXPECT_EQ(r.count, 3);
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_EQ(r.message, "hi");
}

TEST(JsonReadTest, NullLeavesTheFieldUnchanged) {
  Record r;
  r.name = "kept";
  // Strict mode matters here: null is not a wrong type, even for config, which otherwise needs an
  // object.
  ASSERT_FALSE(decodeInto(r, R"({"name":null,"config":null})", WrongType::kFail));
  EXPECT_EQ(r.name, "kept");
}

// Each limit is paired with the value one beyond it. 1.0 and 1e3 are refused although their values
// are whole, since the way the number is written decides. A refused row expects -1, the value
// count starts with.
TEST(JsonReadTest, IntegersMustBeWholeAndWithinSigned64Bits) {
  struct Case {
    std::string member;
    bool ok;
    int64_t want;
  } cases[] = {
      {"5", true, 5},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, -1},
      {"-9223372036854775809", false, -1},
      {"1.5", false, -1},
      {"1.0", false, -1},
      {"1e3", false, -1},
      {"\"5\"", false, -1},
  };
  for (const Case& c : cases) {
    Record r;
    Error err = decodeInto(r, R"({"count":)" + c.member + "}", WrongType::kFail);
    EXPECT_EQ(!err, c.ok) << c.member;
    EXPECT_EQ(r.count, c.want) << c.member;
  }
}

// The same wrong member is skipped for tolerant records and fails strict ones.
TEST(JsonReadTest, WrongTypeIsSkippedOrFailsByMode) {
  // count, on and config.message have wrong types, while name comes before them and ratio after,
  // so the tolerant pass shows that decoding goes on past a skipped member.
  const char* doc = R"({"name":"n","count":"7","on":1,"config":{"message":5},"ratio":0.5})";
  Record lenient;
  EXPECT_FALSE(decodeInto(lenient, doc, WrongType::kSkip));
  EXPECT_EQ(lenient.name, "n");
  EXPECT_EQ(lenient.count, -1);
  EXPECT_FALSE(lenient.on);
  EXPECT_EQ(lenient.ratio, 0.5);

  Record strict;
  EXPECT_TRUE(decodeInto(strict, doc, WrongType::kFail));
  Record nested;
  // In doc the strict decode already ends at count, so the nested wrong type needs a document of
  // its own to show that it fails the outer decode.
  EXPECT_TRUE(decodeInto(nested, R"({"config":{"message":5}})", WrongType::kFail));
  Record notObject;
  EXPECT_TRUE(decodeInto(notObject, R"([1,2])", WrongType::kSkip));
}

TEST(JsonReadTest, DocumentModes) {
  EXPECT_TRUE(parseJSON(R"( {"ok":true} )", JsonDocument::kWhole));
  EXPECT_FALSE(parseJSON(R"({"ok":true} junk)", JsonDocument::kWhole));
  EXPECT_TRUE(parseJSON(R"({"ok":true} junk)", JsonDocument::kFirstValue));
  // Reading just the first value still needs that value to be complete, so these fail in both
  // modes.
  for (std::string_view bad : {"", "   ", "not json", "{\"a\":", "\x00\x01"}) {
    EXPECT_FALSE(parseJSON(bad, JsonDocument::kWhole)) << bad;
    EXPECT_FALSE(parseJSON(bad, JsonDocument::kFirstValue)) << bad;
  }
}

TEST(JsonReadTest, InvalidUTF8InTextsBecomesReplacementCharacters) {
  Result<OrderedJson> doc = parseJSON("{\"name\":\"a\xff\"}", JsonDocument::kWhole);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["name"].get<std::string>(), "a\xEF\xBF\xBD");
}

// Nesting to the depth bound and objects of as many members as the bound
// allows still read; one level or one member more, or a hostile reply of
// 95 000 members, is refused as not JSON, in either mode.
TEST(JsonReadTest, BoundsOfDepthAndMembers) {
  auto nested = [](size_t levels) {  // objects and arrays in turn, the outermost an object
    std::string doc;
    // Even levels open an object and odd ones an array: nested(3) gives {"a":[{"a":1}]}.
    for (size_t i = 0; i < levels; ++i) doc += i % 2 == 0 ? "{\"a\":" : "[";
    doc += "1";
    // Closes from the innermost level outwards, with the same even and odd rule.
    for (size_t i = levels; i-- > 0;) doc += i % 2 == 0 ? "}" : "]";
    return doc;
  };
  // members(2, "0") gives {"m0":0,"m1":0}. The closing brace overwrites the last comma, so n must
  // be at least 1.
  auto members = [](size_t n, const char* last) {
    std::string doc = "{";
    for (size_t i = 0; i < n; ++i) doc += "\"m" + std::to_string(i) + "\":" + (i + 1 == n ? last : "0") + ",";
    doc.back() = '}';
    return doc;
  };
  // Members are counted per object: the inner {"x":1} does not push its full parent over 1024. The
  // last row writes 1024 members under 1023 names, which is just within the bound.
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
  } cases[] = {
      {"64 levels", nested(64), true},
      {"64 arrays", std::string(64, '[') + std::string(64, ']'), true},
      {"65 levels", nested(65), false},
      {"65 arrays", std::string(65, '[') + std::string(65, ']'), false},
      {"200 000 arrays", std::string(200000, '[') + std::string(200000, ']'), false},
      {"1024 members, the last an object", members(1024, "{\"x\":1}"), true},
      {"1025 members", members(1025, "0"), false},
      {"95 000 members", members(95000, "0"), false},
      {"1025 members inside an array", "[" + members(1025, "0") + "]", false},
      {"1024 members, one name given twice", members(1023, "0").insert(1, "\"m5\":7,"), true},
  };
  for (const Case& c : cases) {
    for (JsonDocument mode : {JsonDocument::kWhole, JsonDocument::kFirstValue}) {
      Result<OrderedJson> doc = parseJSON(c.doc, mode);
      EXPECT_EQ(static_cast<bool>(doc), c.ok) << c.name;
      if (!doc) {
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix.
        EXPECT_EQ(doc.error().message().rfind("json: ", 0), 0u) << c.name;
      }
    }
  }
  EXPECT_EQ(parseJSON(members(1025, "0"), JsonDocument::kWhole).error().message(),
            "json: object has more than 1024 members");
  // The brackets are never closed, yet the depth is what gets reported, because the 65th bracket
  // is met before the end of the text.
  EXPECT_EQ(parseJSON(std::string(65, '['), JsonDocument::kWhole).error().message(),
            "json: nesting deeper than 64 levels");
}

// A name given twice keeps its first place and takes its last value, also
// when the values are objects.
TEST(JsonReadTest, RepeatedNames) {
  Result<OrderedJson> doc =
      parseJSON(R"({"b":1,"a":{"x":1},"b":2,"c":3,"a":{"y":2},"b":null,"b":4})", JsonDocument::kWhole);
  ASSERT_TRUE(doc) << doc.error().message();
  // The second a replaces the first as a whole, so x is gone rather than merged with y. b goes
  // through 1, 2 and null to 4 and stays in front.
  EXPECT_EQ(doc->dump(), R"({"b":4,"a":{"y":2},"c":3})");
}

// Every value with its JSON type, so that 1, 1u and 1.0 differ.
std::string typed(const OrderedJson& v) {
  // Comparing the values directly would not do, since the library holds 1 and 1.0 equal. [1,-2]
  // becomes "[u1,i-2,]"; the trailing comma is harmless because both sides get it.
  switch (v.type()) {
    case OrderedJson::value_t::number_unsigned:
      return "u" + v.dump();
    case OrderedJson::value_t::number_integer:
      return "i" + v.dump();
    case OrderedJson::value_t::number_float:
      return "f" + v.dump();
    case OrderedJson::value_t::array: {
      std::string out = "[";
      for (const OrderedJson& item : v) out += typed(item) + ",";
      return out + "]";
    }
    case OrderedJson::value_t::object: {
      std::string out = "{";
      // Members are listed in the order the value keeps them, so a difference in order shows up
      // too.
      for (const auto& [key, item] : v.items()) out += key + ":" + typed(item) + ",";
      return out + "}";
    }
    default:
      return v.dump();
  }
}

// The library's own reading of a document, in either mode.
std::optional<OrderedJson> libraryReading(std::string_view text, JsonDocument mode) {
  // The parser fills value through a reference and, with exceptions off, reports bad text by its
  // result.
  OrderedJson value;
  nlohmann::detail::json_sax_dom_parser<OrderedJson> dom(value, /*allow_exceptions=*/false);
  if (!OrderedJson::sax_parse(text.begin(), text.end(), &dom, nlohmann::detail::input_format_t::json,
                              mode == JsonDocument::kWhole) ||
      value.is_discarded()) {
    return std::nullopt;
  }
  return value;
}

// Most documents are read without the library's parser; they must come out
// exactly as the library reads them, types of numbers included, and what the
// quick way does not take must still read (or fail) as before.
TEST(JsonReadTest, ReadsLikeTheLibrary) {
  const std::string docs[] = {
      R"({"agent_id":1,"config":{"check_interval_seconds":10,"metrics_interval_seconds":30},"status":"ok"})",
      " \t\r\n{ \"a\" : [ 1 , -2 , true , false , null , { } , [ ] , \"\" ] } \n",
      R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "cafÃ©", "x\u0000y"])",
      R"([0, -0, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809])",
      R"([1.5, 1e3, 1E-2, -0.0, 2.50])",
      R"({"b":1,"a":{"x":1},"b":2,"B":3,"a":{"y":2}})",
      "01",
      "[01]",
      "-",
      "1.",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "\"unterminated",
      "\"tab\there\"",
      "\"bad escape \\x\"",
      "\xEF\xBB\xBF{\"bom\":1}",
      "tru",
      "truex",
      "nul",
      "{\"a\":1} trailing",
      "123abc",
      "[1 2]",
      "",
  };
  for (const std::string& doc : docs) {
    for (JsonDocument mode : {JsonDocument::kWhole, JsonDocument::kFirstValue}) {
      const char* modeName = mode == JsonDocument::kWhole ? "whole" : "first value";
      Result<OrderedJson> ours = parseJSON(doc, mode);
      std::optional<OrderedJson> theirs = libraryReading(doc, mode);
      // Stops the test on a disagreement, so that ours is not dereferenced below when it holds an
      // error.
      ASSERT_EQ(static_cast<bool>(ours), theirs.has_value()) << modeName << ": " << doc;
      if (theirs) {
        EXPECT_EQ(typed(*ours), typed(*theirs)) << modeName << ": " << doc;
      }
    }
  }
}

}  // namespace
}  // namespace tessel
