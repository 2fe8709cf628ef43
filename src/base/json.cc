#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace tessel {
namespace {

void writeString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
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
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return Error();
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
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
    char32_t r = 0;
    size_t n = decodeUTF8(text, i, &r);
    if (n == 0) return true;
    i += n;
  }
  return false;
}

}  // namespace

Result<std::string> encodeJSON(const Json& value) {
  std::string out;
  if (Error err = writeValue(out, value); err) return err;
  return out;
}

Result<OrderedJson> parseJSON(std::string_view text, JsonDocument mode) {
  std::string owned;
  if (hasInvalidUTF8(text)) {
    owned = replaceInvalidUTF8(text);
    text = owned;
  }
  try {
    if (mode == JsonDocument::kWhole) {
      return OrderedJson::parse(text.begin(), text.end());
    }
    // Not strict: the parser stops after the first value. Read straight from
    // the text; a stream adapter would cost more than the parse.
    OrderedJson value;
    nlohmann::detail::json_sax_dom_parser<OrderedJson> dom(value, /*allow_exceptions_=*/true);
    OrderedJson::sax_parse(text.begin(), text.end(), &dom, nlohmann::detail::input_format_t::json, /*strict=*/false);
    return value;
  } catch (const OrderedJson::exception& e) {
    return newError(std::string("json: ") + e.what());
  }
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

JsonFields& JsonFields::text(std::string_view name, std::string* out) {
  return custom(name, [out](const OrderedJson& v, WrongType) {
    if (!v.is_string()) return false;
    *out = v.get<std::string>();
    return true;
  });
}

JsonFields& JsonFields::flag(std::string_view name, bool* out) {
  return custom(name, [out](const OrderedJson& v, WrongType) {
    if (!v.is_boolean()) return false;
    *out = v.get<bool>();
    return true;
  });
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

Error JsonFields::decode(const OrderedJson& value, WrongType mode) const {
  if (!value.is_object()) return newError("json: value is not an object");
  for (const auto& [key, member] : value.items()) {
    if (member.is_null()) continue;
    for (const auto& [name, apply] : fields_) {
      if (!equalFoldASCII(key, name)) continue;
      if (!apply(member, mode) && mode == WrongType::kFail) {
        return newError("json: member " + key + " has the wrong type");
      }
      break;
    }
  }
  return Error();
}

}  // namespace tessel
