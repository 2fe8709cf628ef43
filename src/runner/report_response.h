// The strict decoding of the hub's reply to a heartbeat (the record is
// hub/report_reply.h's).
//
// Every member is optional: a missing one (or null) leaves its field empty,
// false or zero; member names match ignoring ASCII letter case; unknown
// members are ignored. Decoding is strict about types: a member of the wrong
// JSON type, an integer that is fractional, written with an exponent or
// outside signed 64 bits, or a body that is not one JSON object makes the
// whole reply undecodable. The heartbeat still counts as delivered then; the
// cycle just applies nothing of it.
//
// Plain values, no state: safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "hub/report_reply.h"

namespace tessel {

// Decodes the first JSON value of body (whatever follows it is not read). A
// JSON null gives the empty reply. Fails with "decode heartbeat reply: ..."
// as described above.
Result<ReportResponse> decodeReportResponse(std::string_view body);
// The same through the parsed document alone; decodeReportResponse decodes
// most replies as it reads them and must agree with it (tests compare).
Result<ReportResponse> decodeParsedReportResponse(std::string_view body);

}  // namespace tessel
