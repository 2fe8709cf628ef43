#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/json_members.h"
#include "base/text.h"

namespace tessel {
namespace {

// ASCII written as itself: not a control character, not escaped.
constexpr bool isPlainJSONByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void writeString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Bytes that go out as they are, appended as one run.
    size_t plain = i;
    while (plain < s.size() && isPlainJSONByte(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    size_t n = decodeUTF8(s, i, &r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but these end a line in JavaScript; escape them for readers that embed it.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

Error writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    return newError(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
  }
  double a = std::fabs(d);
  char buf[400];
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    out.append(buf, std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed).ptr);
    return Error();
  }
  std::string s(buf, std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr);
  // 1e-07 -> 1e-7, as the shortest form is written elsewhere.
  if (auto e = s.find('e'); e != std::string::npos && s.size() - e == 4 && s[e + 2] == '0') s.erase(e + 2, 1);
  out += s;
  return Error();
}

Error writeValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return Error();
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return Error();
    case Json::value_t::number_integer: {
      char digits[20];
      out.append(digits, std::to_chars(digits, digits + sizeof digits, v.get<int64_t>()).ptr);
      return Error();
    }
    case Json::value_t::number_unsigned:
      appendJSONUnsigned(out, v.get<uint64_t>());
      return Error();
    case Json::value_t::number_float:
      return writeDouble(out, v.get<double>());
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return Error();
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ',';
        first = false;
        if (Error err = writeValue(out, item); err) return err;
      }
      out += ']';
      return Error();
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        if (Error err = writeValue(out, item); err) return err;
      }
      out += '}';
      return Error();
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return newError("json: unsupported value");
}

// The parser refuses invalid UTF-8; readers of hub replies and our files take
// such bytes as U+FFFD instead, like a lenient decoder would.
std::string replaceInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = decodeUTF8(text, i, &r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool hasInvalidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // most of any reply
      ++i;
      continue;
    }
    char32_t r = 0;
    size_t n = decodeUTF8(text, i, &r);
    if (n == 0) return true;
    i += n;
  }
  return false;
}

// Builds the value from the parser's events, refusing nesting deeper than
// kJsonMaxDepth and objects of more than kJsonMaxMembers members before
// anything of them is stored. Members are appended as they come; repeated
// names are merged once the object is complete (the first place, the last
// value, as an ordered map assigning by name would give). That keeps an
// object of n members at n log n rather than the map's n * n / 2 name
// comparisons.
class BoundedBuilder {
 public:
  using Object = OrderedJson::object_t;
  using string_t = OrderedJson::string_t;

  explicit BoundedBuilder(OrderedJson& root) : root_(root) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(OrderedJson::number_integer_t v) { return value(v); }
  bool number_unsigned(OrderedJson::number_unsigned_t v) { return value(v); }
  bool number_float(OrderedJson::number_float_t v, const string_t&) { return value(v); }
  bool string(string_t& v) { return value(std::move(v)); }
  bool binary(OrderedJson::binary_t&) { return fail("json: binary values are not JSON"); }

  bool start_object(size_t) { return open(OrderedJson::value_t::object); }
  bool start_array(size_t) { return open(OrderedJson::value_t::array); }
  bool end_object() {
    mergeRepeatedNames(*open_.back().Container->get_ptr<Object*>());
    open_.pop_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool key(string_t& name) {
    Frame& top = open_.back();
    if (++top.Members > kJsonMaxMembers) {
      return fail("json: object has more than " + std::to_string(kJsonMaxMembers) + " members");
    }
    Object& members = *top.Container->get_ptr<Object*>();
    // The vector under the ordered map: appending does not look for the name.
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    return true;
  }

  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception& e) {
    return fail(std::string("json: ") + e.what());
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    OrderedJson* Container;
    size_t Members = 0;
  };

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Stores v where the document puts it; the stored value.
  template <class V>
  OrderedJson* place(V&& v) {
    if (open_.empty()) {
      root_ = OrderedJson(std::forward<V>(v));
      return &root_;
    }
    OrderedJson& parent = *open_.back().Container;
    if (parent.is_array()) {
      OrderedJson::array_t& items = *parent.get_ptr<OrderedJson::array_t*>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *member_ = OrderedJson(std::forward<V>(v));
    return member_;
  }

  template <class V>
  bool value(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  bool open(OrderedJson::value_t type) {
    if (open_.size() >= kJsonMaxDepth) {
      return fail("json: nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels");
    }
    open_.push_back(Frame{place(type)});
    return true;
  }

  static constexpr size_t kSmallObject = 16;

  static void mergeRepeatedNames(Object& object) {
    Object::Container& members = object;  // by position
    if (members.size() < 2) return;
    if (members.size() <= kSmallObject) {
      // The objects the hub sends: comparing every pair costs less than
      // sorting, and nothing is allocated.
      bool repeated = false;
      for (size_t i = 1; i < members.size() && !repeated; ++i) {
        for (size_t j = 0; j < i && !repeated; ++j) repeated = members[i].first == members[j].first;
      }
      if (!repeated) return;
    }
    std::vector<uint32_t> order(members.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return members[a].first < members[b].first; });
    bool repeated = false;
    for (size_t i = 1; i < order.size() && !repeated; ++i) {
      repeated = members[order[i]].first == members[order[i - 1]].first;
    }
    if (!repeated) return;
    // Rare: a name given twice. Each name keeps its first place and takes
    // its last value.
    std::vector<uint32_t> lastOf(members.size());
    std::vector<bool> first(members.size(), false);
    for (size_t i = 0; i < order.size();) {
      size_t end = i + 1;
      while (end < order.size() && members[order[end]].first == members[order[i]].first) ++end;
      first[order[i]] = true;
      lastOf[order[i]] = order[end - 1];
      i = end;
    }
    Object merged;
    merged.reserve(members.size());
    for (uint32_t i = 0; i < members.size(); ++i) {
      if (first[i]) merged.emplace_back(members[i].first, std::move(members[lastOf[i]].second));
    }
    object.swap(merged);
  }

  OrderedJson& root_;
  std::vector<Frame> open_;
  OrderedJson* member_ = nullptr;  // where the value of the last name goes
  std::string error_;
};

// A quick reader for the plain documents the hub and our own files hold. It
// feeds the builder the same events as the library's parser would, so the
// value, the bounds and the merging of repeated names come out the same; but
// it gives up at anything it does not read itself: a byte outside ASCII, an
// escape other than the one-letter ones, a number with a fraction or an
// exponent or beyond 64 bits, a leading zero, a byte-order mark, anything
// that is not JSON, a bound the builder refuses. The library's parser then
// reads the text from the start, for the value or for its error text.
template <class Events>
class QuickReader {
 public:
  QuickReader(std::string_view text, Events& builder) : text_(text), builder_(builder) {}

  // Whether the document was read; with whole, nothing but blanks may follow.
  bool read(bool whole) {
    skipBlanks();
    if (!value()) return false;
    if (!whole) return true;
    skipBlanks();
    return at_ == text_.size();
  }

 private:
  static constexpr bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

  void skipBlanks() {
    while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
  }
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value() {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{':
        return object();
      case '[':
        return array();
      case '"': {
        std::string text;
        return string(text) && builder_.string(text);
      }
      case 't':
        return literal("true") && builder_.boolean(true);
      case 'f':
        return literal("false") && builder_.boolean(false);
      case 'n':
        return literal("null") && builder_.null();
      default:
        return number();
    }
  }

  bool object() {
    ++at_;
    if (!builder_.start_object(static_cast<size_t>(-1))) return false;
    skipBlanks();
    if (take('}')) return builder_.end_object();
    for (;;) {
      // One buffer for every name: the receiver has taken each before the
      // next is read (or moved it away, and the next starts afresh).
      std::string& name = name_;
      name.clear();
      if (at_ >= text_.size() || text_[at_] != '"' || !string(name) || !builder_.key(name)) return false;
      skipBlanks();
      if (!take(':')) return false;
      skipBlanks();
      if (!value()) return false;
      skipBlanks();
      if (take('}')) return builder_.end_object();
      if (!take(',')) return false;
      skipBlanks();
    }
  }

  bool array() {
    ++at_;
    if (!builder_.start_array(static_cast<size_t>(-1))) return false;
    skipBlanks();
    if (take(']')) return builder_.end_array();
    for (;;) {
      if (!value()) return false;
      skipBlanks();
      if (take(']')) return builder_.end_array();
      if (!take(',')) return false;
      skipBlanks();
    }
  }

  // At the opening quote.
  bool string(std::string& out) {
    size_t from = ++at_;
    for (;;) {
      while (at_ < text_.size()) {
        const unsigned char c = static_cast<unsigned char>(text_[at_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++at_;
      }
      if (at_ >= text_.size()) return false;
      out.append(text_.data() + from, at_ - from);
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c != '\\' || at_ + 1 >= text_.size()) return false;
      switch (text_[at_ + 1]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          return false;  // \u and anything else
      }
      at_ += 2;
      from = at_;
    }
  }

  // An integer as the library reads one: unsigned when it has no sign, else
  // signed; one that does not fit 64 bits (a double there) is left to it.
  bool number() {
    const bool negative = take('-');
    if (at_ >= text_.size() || !isDigit(text_[at_])) return false;
    if (text_[at_] == '0' && at_ + 1 < text_.size() && isDigit(text_[at_ + 1])) return false;
    uint64_t magnitude = 0;
    while (at_ < text_.size() && isDigit(text_[at_])) {
      if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
          __builtin_add_overflow(magnitude, static_cast<uint64_t>(text_[at_] - '0'), &magnitude)) {
        return false;
      }
      ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
    if (!negative) return builder_.number_unsigned(magnitude);
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (magnitude > kMinMagnitude) return false;
    return builder_.number_integer(magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                                              : -static_cast<int64_t>(magnitude));
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string name_;
  Events& builder_;
};

// PlainJsonEvents under the names the quick reader calls.
class EventsAdapter {
 public:
  explicit EventsAdapter(PlainJsonEvents& events) : events_(events) {}
  bool null() { return events_.null(); }
  bool boolean(bool v) { return events_.boolean(v); }
  bool number_integer(int64_t v) { return events_.integer(v); }
  bool number_unsigned(uint64_t v) { return events_.unsignedInteger(v); }
  bool string(std::string& v) { return events_.text(v); }
  bool start_object(size_t) { return events_.startObject(); }
  bool key(std::string& name) { return events_.key(name); }
  bool end_object() { return events_.endObject(); }
  bool start_array(size_t) { return events_.startArray(); }
  bool end_array() { return events_.endArray(); }

 private:
  PlainJsonEvents& events_;
};

}  // namespace

void appendJSONText(std::string& out, std::string_view text) { writeString(out, text); }

bool appendJSONDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  ignoreError(writeDouble(out, value));
  return true;
}

void appendJSONUnsigned(std::string& out, uint64_t value) {
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

Result<std::string> encodeJSON(const Json& value) {
  std::string out;
  if (Error err = writeValue(out, value); err) return err;
  return out;
}

Result<OrderedJson> parseJSON(std::string_view text, JsonDocument mode) {
  const bool strict = mode == JsonDocument::kWhole;
  {
    // ASCII alone: the text needs no UTF-8 repair for what the reader takes.
    OrderedJson value;
    BoundedBuilder builder(value);
    if (QuickReader<BoundedBuilder>(text, builder).read(strict)) return value;
  }
  std::string owned;
  if (hasInvalidUTF8(text)) {
    owned = replaceInvalidUTF8(text);
    text = owned;
  }
  OrderedJson value;
  BoundedBuilder builder(value);
  // Not strict: the parser stops after the first value. Read straight from
  // the text; a stream adapter would cost more than the parse.
  bool parsed = false;
  try {
    parsed = OrderedJson::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, strict);
  } catch (const OrderedJson::exception& e) {
    return newError(std::string("json: ") + e.what());
  }
  if (!parsed) return newError(builder.error().empty() ? "json: invalid document" : builder.error());
  return value;
}

bool readPlainJSON(std::string_view text, JsonDocument mode, PlainJsonEvents& events) {
  EventsAdapter adapter(events);
  return QuickReader<EventsAdapter>(text, adapter).read(mode == JsonDocument::kWhole);
}

bool jsonInt64(const OrderedJson& v, int64_t* out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return true;
  }
  return false;
}

bool jsonText(const OrderedJson& v, std::string* out) {
  if (!v.is_string()) return false;
  *out = v.get_ref<const std::string&>();
  return true;
}

bool jsonFlag(const OrderedJson& v, bool* out) {
  if (!v.is_boolean()) return false;
  *out = v.get<bool>();
  return true;
}

JsonFields& JsonFields::text(std::string_view name, std::string* out) {
  return custom(name, [out](const OrderedJson& v, WrongType) { return jsonText(v, out); });
}

JsonFields& JsonFields::flag(std::string_view name, bool* out) {
  return custom(name, [out](const OrderedJson& v, WrongType) { return jsonFlag(v, out); });
}

JsonFields& JsonFields::int64(std::string_view name, int64_t* out) {
  return custom(name, [out](const OrderedJson& v, WrongType) { return jsonInt64(v, out); });
}

JsonFields& JsonFields::number(std::string_view name, double* out) {
  return custom(name, [out](const OrderedJson& v, WrongType) {
    if (!v.is_number()) return false;
    *out = v.get<double>();
    return true;
  });
}

JsonFields& JsonFields::object(std::string_view name, JsonFields nested) {
  return custom(name, [nested = std::move(nested)](const OrderedJson& v, WrongType mode) {
    if (!v.is_object()) return false;
    // A wrong member inside a nested record fails or is skipped like one outside it.
    return !nested.decode(v, mode);
  });
}

JsonFields& JsonFields::custom(std::string_view name, Apply apply) {
  fields_.emplace_back(std::string(name), std::move(apply));
  return *this;
}

Error JsonFields::decode(const OrderedJson& value, WrongType mode) const { return decode(value, mode, nullptr); }

Error JsonFields::decode(const OrderedJson& value, WrongType mode, const Observer& observe) const {
  return applyJsonMembers(
      value, mode,
      [&](std::string_view name, const OrderedJson& member) -> std::optional<bool> {
        for (const auto& [field, apply] : fields_) {
          if (equalFoldASCII(name, field)) return apply(member, mode);
        }
        return std::nullopt;
      },
      [&](const std::string& name, MemberFate fate) {
        if (observe) observe(name, fate);
      });
}

}  // namespace tessel
