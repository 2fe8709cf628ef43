/*
 * Checks the heartbeat reply decoder from four sides: field mapping, type strictness, repeated
 * members, and agreement between its two entry points. The first three tests call
 * decodeReportResponse on literal JSON and look at the fields or at success alone. The last one
 * runs the same bodies through decodeParsedReportResponse as well and compares values or error
 * texts, so a change to one decoding route that the other lacks shows up there. The tests share no
 * state and need no hub.
 */
#include "runner/report_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel {
namespace {

// Every member reaches its field, names match in any letter case, and the
// members that nothing acts on are still kept for update preparation.
TEST(ReportResponseTest, DecodesEveryMember) {
  // The mixed-case STATUS and Agent_ID prove the case-insensitive match, and the unknown array
  // with a nested object must be skipped without disturbing the members after it. The spaces in "
  // ok " must survive, because decoding does not trim.
  Result<ReportResponse> r = decodeReportResponse(R"({
    "STATUS": " ok ", "Agent_ID": 42, "received_at": "2025-03-01T12:00:05Z", "unknown": [1, {"x": null}],
    "update": {"available": true, "install_now": true, "latest_version": "2.0.0", "download_url": "d",
               "manifest_url": "m", "sha256": "ab", "signature": "sig", "channel": "beta", "mandatory": true,
               "min_supported_version": "1.0.0"},
    "config": {"check_interval_seconds": 30, "metrics_interval_seconds": 120, "services_to_monitor": ["a", null, "b"],
               "message": "hi", "hub_url": "https://h/api/report", "features_enabled": {"remote_update": true},
               "update_policy": {"channel": "stable", "target_version": "2.0.1", "mandatory": true,
                                 "manifest_url": "pm", "min_supported_version": "0.9"}}
  })");
  // Stops the test on failure, since the lines below read through r and need a decoded value.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, " ok ");
  EXPECT_EQ(r->AgentID, 42);
  EXPECT_EQ(r->ReceivedAt, "2025-03-01T12:00:05Z");
  const ReportUpdate& u = r->Update;
  EXPECT_TRUE(u.Available && u.InstallNow && u.Mandatory);
  // Joining the fields in a fixed order checks seven strings at once: "2.0.0", "d", "m", "ab",
  // "sig", "beta" and "1.0.0". The inputs differ, so two swapped fields change the result.
  EXPECT_EQ(
      u.LatestVersion + u.DownloadURL + u.ManifestURL + u.SHA256 + u.Signature + u.Channel + u.MinSupportedVersion,
      "2.0.0dmabsigbeta1.0.0");
  const ReportConfig& c = r->Config;
  EXPECT_EQ(c.CheckIntervalSeconds, 30);
  EXPECT_EQ(c.MetricsIntervalSeconds, 120);
  // A null element becomes an empty string and keeps its place, so three elements in give three
  // out.
  EXPECT_EQ(c.ServicesToMonitor, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(c.Message, "hi");
  EXPECT_EQ(c.HubURL, "https://h/api/report");
  EXPECT_TRUE(c.FeaturesEnabled.RemoteUpdate);
  // These values differ from the ones under "update" (channel "stable" against "beta", for
  // instance), so a policy member written to the wrong object would be noticed.
  EXPECT_EQ(c.UpdatePolicy.Channel + c.UpdatePolicy.TargetVersion + c.UpdatePolicy.ManifestURL +
                c.UpdatePolicy.MinSupportedVersion,
            "stable2.0.1pm0.9");
  EXPECT_TRUE(c.UpdatePolicy.Mandatory);
}

// A wrong type anywhere, or a number that is not a whole signed 64-bit
// integer, must make the reply undecodable rather than half-applied.
TEST(ReportResponseTest, StrictAboutTypes) {
  std::string members;  // a hostile reply: more members than the reader takes
  for (int i = 0; i < 95000; ++i) members += ",\"k" + std::to_string(i) + "\":1";
  // One reply body and whether the whole of it must decode. The rows sit in pairs around each
  // limit: 9223372036854775807 decodes and 9223372036854775808 does not; 63 nested arrays inside
  // the outer object make 64 levels and decode, while 64 arrays make 65 and fail. 5.0 fails
  // although its value is whole, because the written form counts.
  struct Case {
    std::string body;
    bool decodes;
  } cases[] = {
      {"{}", true},
      {"null", true},
      {R"({"agent_id": null, "config": null, "update": {"available": null}})", true},
      {R"({"agent_id": 9223372036854775807})", true},
      {R"({"agent_id": -9223372036854775808})", true},
      {R"({"config": {"check_interval_seconds": 30}} trailing text is not read)", true},
      {R"({"agent_id": "5"})", false},
      {R"({"agent_id": 5.0})", false},
      {R"({"agent_id": 1.5})", false},
      {R"({"agent_id": 1e3})", false},
      {R"({"agent_id": 9223372036854775808})", false},
      {R"({"agent_id": true})", false},
      {R"({"status": 1})", false},
      {R"({"received_at": {}})", false},
      {R"({"update": []})", false},
      {R"({"update": {"available": "true"}})", false},
      {R"({"update": {"latest_version": 2}})", false},
      {R"({"config": "x"})", false},
      {R"({"config": {"check_interval_seconds": "30"}})", false},
      {R"({"config": {"metrics_interval_seconds": 30.5}})", false},
      {R"({"config": {"services_to_monitor": "a"}})", false},
      {R"({"config": {"services_to_monitor": ["a", 1]}})", false},
      {R"({"config": {"message": false}})", false},
      {R"({"config": {"hub_url": ["https://h"]}})", false},
      {R"({"config": {"features_enabled": {"remote_update": 1}}})", false},
      {R"({"config": {"update_policy": {"mandatory": "yes"}}})", false},
      {R"(["not", "an", "object"])", false},
      {R"("text")", false},
      {"", false},
      {"<html><body>Internal Server Error</body></html>", false},
      {R"({"config": {"message": "cut off)", false},
      {R"({"config": {"message": "hi")" + members + "}}", false},
      {R"({"agent_id": 5, "unknown": )" + std::string(63, '[') + std::string(63, ']') + "}", true},  // 64 levels
      {R"({"agent_id": 5, "unknown": )" + std::string(64, '[') + std::string(64, ']') + "}", false},
  };
  for (const Case& c : cases) {
    Result<ReportResponse> r = decodeReportResponse(c.body);
    // The body is cut to 120 characters because the row with 95000 extra members is about a
    // megabyte long. The error text is read only when decoding failed. EXPECT lets the remaining
    // rows run after a mismatch.
    EXPECT_EQ(static_cast<bool>(r), c.decodes) << c.body.substr(0, 120) << (r ? "" : " -> " + r.error().message());
  }
}

// A repeated member applies in document order: the last one wins, and a
// repeated nested object updates the same fields.
TEST(ReportResponseTest, LastRepeatedMemberWins) {
  // The second config object names only the message, so this tells merging from replacing. The
  // names differ in letter case to show that a repeat is recognised by the case-insensitive match,
  // not by exact spelling.
  Result<ReportResponse> r = decodeReportResponse(
      R"({"config": {"message": "a", "check_interval_seconds": 20}, "CONFIG": {"message": "b"}, "agent_id": 1, "AGENT_ID": 2})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Config.Message, "b");
  // Still 20 from the first config object: a repeated object must not reset the fields it leaves
  // out.
  EXPECT_EQ(r->Config.CheckIntervalSeconds, 20);
  EXPECT_EQ(r->AgentID, 2);
}

// Most replies are decoded as they are read, without the parsed document;
// every reply must decode exactly as through the document, or fail alike.
TEST(ReportResponseTest, ReadingAsItGoesAgreesWithTheDocument) {
  // An ordinary reply with both nested levels filled and an unknown member placed before the known
  // ones, so skipping has to end at exactly the right spot for the rest to decode.
  const std::string full = R"({"status":"ok","agent_id":7,"received_at":"t","unknown":{"a":[1,{"b":null}]},)"
                           R"("update":{"available":true,"install_now":false,"latest_version":"2.0.0","sha256":"ab"},)"
                           R"("config":{"check_interval_seconds":15,"services_to_monitor":["a",null],"message":"m",)"
                           R"("features_enabled":{"remote_update":true},"update_policy":{"channel":"c"}}})";
  // Bodies where decoding while reading could drift from the document: repeats in the same and in
  // different letter case, null after a value, a repeated list that becomes empty, repeats inside
  // an unknown object, a type error before or after good members, trailing or missing text, and
  // both sides of the nesting limit. Expected results are not listed, because the parsed route
  // supplies them.
  const std::string bodies[] = {
      full,
      "{}",
      "null",
      R"({"config":{"message":"a"},"CONFIG":{"message":"b","hub_url":"h"}})",
      R"({"config":{"message":"a","check_interval_seconds":20},"config":{"message":"b"}})",
      R"({"agent_id":1,"agent_id":null})",
      R"({"update":{"channel":"x"},"update":null})",
      R"({"unknown":{"x":1,"x":2},"status":"s"})",
      R"({"config":{"services_to_monitor":["a"],"SERVICES_TO_MONITOR":[]}})",
      R"({"config":{"services_to_monitor":["a",1]}})",
      R"({"config":{"services_to_monitor":[["a"]]}})",
      R"({"update":{"available":"yes"},"status":"s"})",
      R"({"status":"s","update":5})",
      R"({"config":[]})",
      R"({"agent_id":-5,"status":"café "quoted"
"})",
      "{\"message\":\"caf\xC3\xA9\"}",
      R"({"agent_id":1.0})",
      R"([{"status":"s"}])",
      R"("text")",
      R"({"status":"s"} trailing)",
      R"({"status":"s")",
      std::string(R"({"unknown":)") + std::string(63, '[') + std::string(63, ']') + "}",
      std::string(R"({"unknown":)") + std::string(64, '[') + std::string(64, ']') + "}",
  };
  // Forty unknown members, "k0":0 to "k39":39, stand before the single known one, so a long object
  // must still deliver its last member.
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"status\":\"last\"}";
  std::vector<std::string> all(std::begin(bodies), std::end(bodies));
  all.push_back(many);
  for (const std::string& body : all) {
    Result<ReportResponse> quick = decodeReportResponse(body);
    Result<ReportResponse> parsed = decodeParsedReportResponse(body);
    // Must be an ASSERT: the branches below test only quick, then read the value or the error of
    // both results, which is valid only when both succeeded or both failed.
    ASSERT_EQ(static_cast<bool>(quick), static_cast<bool>(parsed)) << body.substr(0, 120);
    if (quick) {
      // Compares the whole reply, so a field left out of one route is found without being named
      // here.
      EXPECT_TRUE(*quick == *parsed) << body.substr(0, 120);
    } else {
      // Failing is not enough; both routes must give the same error text for the same body.
      EXPECT_EQ(quick.error().message(), parsed.error().message()) << body.substr(0, 120);
    }
  }
}

}  // namespace
}  // namespace tessel
