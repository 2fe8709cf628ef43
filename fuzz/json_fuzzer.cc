// JSON reading and writing (base/json.h) on any bytes, in both document
// modes:
//  - parseJSON agrees with the JSON library's own parser on every valid UTF-8
//    text: it takes what the library takes, gives the same value (members in
//    document order, a repeated name keeping its first place and its last
//    value), and refuses it exactly when it is beyond the depth or member
//    bounds; a text with invalid UTF-8 reads to valid UTF-8 texts;
//  - readPlainJSON, the quick reader, never takes what the library refuses,
//    and the events it gives build the library's value;
//  - a value read encodes, re-reads to the same value and encodes to the
//    same text again, which holds no raw C0 control byte, "<", ">" or "&";
//  - a whole document is also a first value, the same one.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_check.h"

namespace tessel {
namespace {

// What the library's parser makes of text, with the depth and the largest
// member count (repeated names counted) of what it read.
struct LibraryRead {
  bool ok = false;
  OrderedJson value;
  size_t depth = 0;
  size_t maxMembers = 0;
};

// Counts nesting and members as the library's parser reports them.
struct BoundsCounter {
  size_t depth = 0, maxDepth = 0, maxMembers = 0;
  std::vector<size_t> members;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(OrderedJson::number_integer_t) { return true; }
  bool number_unsigned(OrderedJson::number_unsigned_t) { return true; }
  bool number_float(OrderedJson::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(OrderedJson::binary_t&) { return true; }
  bool start_object(size_t) {
    members.push_back(0);
    return open();
  }
  bool key(std::string&) {
    maxMembers = std::max(maxMembers, ++members.back());
    return true;
  }
  bool end_object() {
    members.pop_back();
    --depth;
    return true;
  }
  bool start_array(size_t) {
    members.push_back(0);
    return open();
  }
  bool end_array() {
    members.pop_back();
    --depth;
    return true;
  }
  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  bool open() {
    maxDepth = std::max(maxDepth, ++depth);
    return true;
  }
};

LibraryRead libraryRead(std::string_view text, JsonDocument mode) {
  const bool strict = mode == JsonDocument::kWhole;
  LibraryRead out;
  try {
    nlohmann::detail::json_sax_dom_parser<OrderedJson> dom(out.value, /*allow_exceptions_=*/false);
    if (!OrderedJson::sax_parse(text.begin(), text.end(), &dom, nlohmann::detail::input_format_t::json, strict) ||
        dom.is_errored()) {
      return out;
    }
    BoundsCounter counter;
    OrderedJson::sax_parse(text.begin(), text.end(), &counter, nlohmann::detail::input_format_t::json, strict);
    out.depth = counter.maxDepth;
    out.maxMembers = counter.maxMembers;
  } catch (const OrderedJson::exception&) {
    return out;
  }
  out.ok = true;
  return out;
}

// Builds the value that readPlainJSON's events describe, assigning members by
// name as the library's ordered object does.
class PlainBuilder : public PlainJsonEvents {
 public:
  OrderedJson root;

  bool null() override { return place(nullptr); }
  bool boolean(bool v) override { return place(v); }
  bool integer(int64_t v) override {
    // Below zero, or zero written "-0".
    FUZZ_CHECK(v <= 0, "integer event for " + std::to_string(v));
    return place(v);
  }
  bool unsignedInteger(uint64_t v) override { return place(v); }
  bool text(std::string& v) override { return place(v); }
  bool startObject() override { return open(OrderedJson::object()); }
  bool key(std::string& name) override {
    FUZZ_CHECK(!stack_.empty() && stack_.back()->is_object(), "key outside an object: " + fuzz::shown(name));
    key_ = name;
    return true;
  }
  bool endObject() override {
    FUZZ_CHECK(!stack_.empty() && stack_.back()->is_object(), "object end outside an object");
    stack_.pop_back();
    return true;
  }
  bool startArray() override { return open(OrderedJson::array()); }
  bool endArray() override {
    FUZZ_CHECK(!stack_.empty() && stack_.back()->is_array(), "array end outside an array");
    stack_.pop_back();
    return true;
  }

 private:
  OrderedJson* store(OrderedJson v) {
    if (stack_.empty()) {
      FUZZ_CHECK(!rootSet_, "a second value at the top");
      rootSet_ = true;
      root = std::move(v);
      return &root;
    }
    OrderedJson& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    OrderedJson& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool place(OrderedJson v) {
    store(std::move(v));
    return true;
  }
  bool open(OrderedJson v) {
    stack_.push_back(store(std::move(v)));
    return true;
  }

  std::vector<OrderedJson*> stack_;
  std::string key_;
  bool rootSet_ = false;
};

bool hasNoRawSpecials(std::string_view encoded) {
  for (unsigned char c : encoded) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

void checkRoundTrip(const OrderedJson& read, std::string_view input) {
  const Json sorted(read);
  Result<std::string> encoded = encodeJSON(sorted);
  FUZZ_CHECK(encoded, "encode failed: " + encoded.error().message() + " for " + fuzz::shown(input));
  FUZZ_CHECK(fuzz::isValidUTF8(*encoded), "encoded " + fuzz::shown(*encoded));
  FUZZ_CHECK(hasNoRawSpecials(*encoded), "encoded " + fuzz::shown(*encoded));
  Result<OrderedJson> again = parseJSON(*encoded, JsonDocument::kWhole);
  FUZZ_CHECK(again, "re-read failed: " + again.error().message() + " for " + fuzz::shown(*encoded));
  const Json sortedAgain(*again);
  FUZZ_CHECK(sortedAgain == sorted, "re-read differs: " + fuzz::shown(*encoded));
  // Once read back, the encoding is stable ("-0", a double, reads back as
  // the integer 0, equal to it but written "0").
  Result<std::string> encodedAgain = encodeJSON(sortedAgain);
  FUZZ_CHECK(encodedAgain, fuzz::shown(*encoded));
  Result<OrderedJson> third = parseJSON(*encodedAgain, JsonDocument::kWhole);
  FUZZ_CHECK(third, fuzz::shown(*encodedAgain));
  Result<std::string> encodedThird = encodeJSON(Json(*third));
  FUZZ_CHECK(encodedThird && *encodedThird == *encodedAgain,
             "encoding not stable: " + fuzz::shown(*encodedAgain) + " then " +
                 (encodedThird ? fuzz::shown(*encodedThird) : encodedThird.error().message()));
}

void checkMode(std::string_view text, JsonDocument mode) {
  const char* modeName = mode == JsonDocument::kWhole ? "whole" : "first value";
  Result<OrderedJson> parsed = parseJSON(text, mode);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().message().starts_with("json: "), parsed.error().message());
  }

  PlainBuilder plain;
  const bool plainRead = readPlainJSON(text, mode, plain);

  if (fuzz::isValidUTF8(text)) {
    LibraryRead library = libraryRead(text, mode);
    const bool withinBounds = library.depth <= kJsonMaxDepth && library.maxMembers <= kJsonMaxMembers;
    const std::string where = std::string(modeName) + " " + fuzz::shown(text);
    FUZZ_CHECK(static_cast<bool>(parsed) == (library.ok && withinBounds),
               where + (parsed ? " read" : " refused: " + parsed.error().message()) +
                   (library.ok ? " library read, depth " + std::to_string(library.depth) + " members " +
                                     std::to_string(library.maxMembers)
                               : " library refused"));
    if (parsed) FUZZ_CHECK(*parsed == library.value, where + " value " + library.value.dump());
    if (plainRead) {
      FUZZ_CHECK(library.ok, where + " read by the quick reader alone");
      FUZZ_CHECK(plain.root == library.value, where + " quick reader gave " + plain.root.dump());
    }
  }
  if (parsed) checkRoundTrip(*parsed, text);
}

}  // namespace
}  // namespace tessel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkMode(text, JsonDocument::kWhole);
  checkMode(text, JsonDocument::kFirstValue);
  Result<OrderedJson> whole = parseJSON(text, JsonDocument::kWhole);
  if (whole) {
    Result<OrderedJson> first = parseJSON(text, JsonDocument::kFirstValue);
    FUZZ_CHECK(first && *first == *whole, "whole document is not the first value: " + fuzz::shown(text));
  }
  return 0;
}
