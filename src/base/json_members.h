// Decoding a record that is read often (the heartbeat reply) from a table of
// its members made once, rather than a JsonFields built for each value: the
// same rules as JsonFields::decode (base/json.h), names matched ignoring
// ASCII letter case, members in document order, unknown members and nulls
// passed over.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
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

// The one reading of an object's members onto fields, which JsonFields and
// the member tables share: value must be an object; its members are taken
// in document order, a null one passed over; apply(name, member) applies a
// member and gives whether its type was right, or nothing when no field has
// that name; observe(name, fate) hears how each member fared. In kFail mode
// the first wrong type ends the reading with an error.
template <class ApplyByName, class Observe>
Error applyJsonMembers(const OrderedJson& value, WrongType mode, ApplyByName&& apply, Observe&& observe) {
  using Fate = JsonFields::MemberFate;
  if (!value.is_object()) return newError("json: value is not an object");
  for (const auto& [key, member] : *value.template get_ptr<const OrderedJson::object_t*>()) {
    Fate fate = Fate::kNull;
    if (!member.is_null()) {
      const std::optional<bool> rightType = apply(std::string_view(key), member);
      fate = !rightType ? Fate::kUnknown : *rightType ? Fate::kApplied : Fate::kWrongType;
      if (fate == Fate::kWrongType && mode == WrongType::kFail) {
        return newError("json: member " + key + " has the wrong type");
      }
    }
    observe(key, fate);
  }
  return Error();
}

// The index of the member called name, ignoring ASCII letter case; N when
// there is none.
template <class Record, size_t N>
size_t findJsonMember(const JsonMember<Record> (&members)[N], std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    // The length first: most names differ in it, and it costs no call.
    if (name.size() == members[i].name.size() && equalFoldASCII(name, members[i].name)) return i;
  }
  return N;
}

// Applies the members of value, which must be an object, onto out, like
// JsonFields::decode.
template <class Record, size_t N>
Error decodeJsonMembers(const OrderedJson& value, WrongType mode, const JsonMember<Record> (&members)[N], Record& out) {
  return applyJsonMembers(
      value, mode,
      [&](std::string_view name, const OrderedJson& member) -> std::optional<bool> {
        const size_t i = findJsonMember(members, name);
        if (i == N) return std::nullopt;
        return members[i].apply(out, member, mode);
      },
      [](const std::string&, JsonFields::MemberFate) {});
}

}  // namespace tessel
