// JSON as the hub and our files speak it.
//
// Writing: encodeJSON walks a Json tree (objects keep their members in
// ascending byte order of the keys) and writes it compactly, without a line
// end, escaping "<", ">" and "&", replacing invalid UTF-8 with U+FFFD and
// writing doubles in their shortest exact form (100, not 100.0).
//
// Reading: parseJSON reads a document leniently (invalid UTF-8 inside texts
// becomes U+FFFD) but within bounds, so that a hostile reply costs little:
// at most kJsonMaxDepth nested arrays and objects and kJsonMaxMembers members
// in one object, else the document is refused like one that is not JSON.
// Time stays near linear in the length of the text. JsonFields then applies an object's members onto a record
// the way the hub's records expect: names matched ignoring ASCII letter case,
// members in document order (so a repeated member's last value wins), unknown
// members ignored, null leaving a field unchanged, integers only when whole and
// within signed 64 bits. A member of the wrong JSON type is either skipped or
// fails the whole decode, chosen per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The aliases only: units that build or read values include
// <nlohmann/json.hpp> themselves.
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tessel {

using Json = nlohmann::json;                 // values we send: sorted keys
using OrderedJson = nlohmann::ordered_json;  // values we read: document order

// Fails with "json: unsupported value: ..." for NaN or an infinity.
Result<std::string> encodeJSON(const Json& value);

// Pieces of a document written straight into out, with the bytes encodeJSON
// writes for the same value, for a writer that knows its members and their
// order (ascending byte order of the names, as a Json object keeps them):
// a text, escaped as encodeJSON escapes it, and numbers. A double that is
// not finite is not written: false, where encodeJSON fails.
void appendJSONText(std::string& out, std::string_view text);
bool appendJSONDouble(std::string& out, double value);
void appendJSONUnsigned(std::string& out, uint64_t value);

// Bounds of what parseJSON takes: far above what the hub and our files write
// (a dozen members, four levels).
inline constexpr size_t kJsonMaxDepth = 64;      // arrays and objects, the outermost counted
inline constexpr size_t kJsonMaxMembers = 1024;  // members of one object, repeated names counted

enum class JsonDocument {
  kWhole,       // the text must hold exactly one value (blanks around it allowed)
  kFirstValue,  // one value is read; whatever follows it is not looked at
};
// Fails with "json: ..." for text that is not JSON, "json: nesting deeper
// than 64 levels" or "json: object has more than 1024 members". A name given
// twice in one object keeps its first place and takes its last value.
Result<OrderedJson> parseJSON(std::string_view text, JsonDocument mode);

// The events of a plain document, for a reader that decodes as it goes
// instead of building a value; each gives false to stop the reading.
class PlainJsonEvents {
 public:
  virtual ~PlainJsonEvents() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool integer(int64_t value) = 0;  // only below zero
  virtual bool unsignedInteger(uint64_t value) = 0;
  virtual bool text(std::string& value) = 0;  // may be moved from
  virtual bool startObject() = 0;
  virtual bool key(std::string& name) = 0;  // may be moved from
  virtual bool endObject() = 0;
  virtual bool startArray() = 0;
  virtual bool endArray() = 0;
};

// Reads text as parseJSON reads a plain document, handing events its
// events in document order, without bounds or the merging of repeated
// names (those are the receiver's to mind). False when the events said
// stop, or at anything but plain JSON: a byte outside ASCII, an escape other
// than the one-letter ones, a number with a fraction or an exponent or
// beyond 64 bits, a leading zero, or text that is not JSON. parseJSON then
// reads it fully. Events before the stop have been given.
bool readPlainJSON(std::string_view text, JsonDocument mode, PlainJsonEvents& events);

enum class WrongType {
  kSkip,  // a member of the wrong type is passed over; the others still apply
  kFail,  // a member of the wrong type makes the whole value undecodable
};

class JsonFields {
 public:
  // Applies one member's value (never null). Returns false when the value has
  // the wrong JSON type for the field. mode is passed on to nested records.
  using Apply = std::function<bool(const OrderedJson& value, WrongType mode)>;

  JsonFields& text(std::string_view name, std::string* out);
  JsonFields& flag(std::string_view name, bool* out);
  JsonFields& int64(std::string_view name, int64_t* out);
  JsonFields& number(std::string_view name, double* out);  // any JSON number
  // A nested object decoded onto the same fields each time it appears.
  JsonFields& object(std::string_view name, JsonFields nested);
  JsonFields& custom(std::string_view name, Apply apply);

  // Applies the members of value, which must be an object, in document order.
  // In kSkip mode a wrong-typed member is passed over; the result is still an
  // error when value itself is not an object (then nothing is applied). In
  // kFail mode the first wrong-typed member ends the decode with an error;
  // members before it may already have been applied.
  Error decode(const OrderedJson& value, WrongType mode) const;
  // How decode treated each member of the object, in document order.
  enum class MemberFate { kApplied, kWrongType, kNull, kUnknown };
  using Observer = std::function<void(const std::string& member, MemberFate fate)>;
  // The same, telling observe about each member.
  Error decode(const OrderedJson& value, WrongType mode, const Observer& observe) const;

 private:
  std::vector<std::pair<std::string, Apply>> fields_;
};

// Reads a whole signed 64-bit integer; fractions, exponents and values out of
// range give false.
bool jsonInt64(const OrderedJson& value, int64_t* out);
// A text or a boolean; false (out untouched) for any other type.
bool jsonText(const OrderedJson& value, std::string* out);
bool jsonFlag(const OrderedJson& value, bool* out);

}  // namespace tessel
