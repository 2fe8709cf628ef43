// Decoding a record that is read often (the heartbeat reply) from a table of
// its members made once, rather than a JsonFields built for each value: the
// same rules as JsonFields::decode (base/json.h), names matched ignoring
// ASCII letter case, members in document order, unknown members and nulls
// passed over.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace tessel {

// One member of a Record: apply gets the member's value (never null) and
// gives false when it has the wrong JSON type; mode is passed on to nested
// records.
template <class Record>
struct JsonMember {
  std::string_view name;
  bool (*apply)(Record& out, const OrderedJson& value, WrongType mode);
};

// Applies the members of value, which must be an object, onto out, like
// JsonFields::decode.
template <class Record, size_t N>
Error decodeJsonMembers(const OrderedJson& value, WrongType mode, const JsonMember<Record> (&members)[N], Record& out) {
  if (!value.is_object()) return newError("json: value is not an object");
  for (const auto& [key, member] : *value.template get_ptr<const OrderedJson::object_t*>()) {
    if (member.is_null()) continue;
    for (const JsonMember<Record>& field : members) {
      if (!equalFoldASCII(key, field.name)) continue;
      if (!field.apply(out, member, mode) && mode == WrongType::kFail) {
        return newError("json: member " + key + " has the wrong type");
      }
      break;
    }
  }
  return Error();
}

}  // namespace tessel
