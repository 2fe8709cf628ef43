// The hub's replies (runner/report_response.h, hub/claim.h) on any bytes:
//  - the heartbeat reply decoded as it is read agrees with the decoding of
//    the parsed document: both refuse, with the same error, or both give the
//    same record;
//  - every text of a decoded reply, cleaned as it is shown (cleanHubText),
//    is safe to print and bounded;
//  - the announced update's file name is one name in the downloads
//    directory, never a path, as the system reads it (up to a NUL byte);
//  - a claim reply decodes to a record whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz_check.h"
#include "hub/claim.h"
#include "runner/report_response.h"
#include "update/prepare.h"

namespace tessel {
namespace {

void checkShown(std::string_view hubText) {
  const std::string cleaned = cleanHubText(hubText);
  FUZZ_CHECK(fuzz::isSafeToShow(cleaned), fuzz::shown(hubText) + " cleaned to " + fuzz::shown(cleaned));
  FUZZ_CHECK(cleaned.size() <= kHubTextMaxBytes + 3, fuzz::shown(hubText));
}

void checkFileName(std::string_view version, std::string_view url) {
  const std::string name = updateFileName(version, url);
  // What open(2) and rename(2) see of it.
  const std::string_view seen = std::string_view(name).substr(0, name.find('\0'));
  FUZZ_CHECK(
      !seen.empty() && seen != "." && seen != ".." && seen.find('/') == std::string_view::npos,
      "file name " + fuzz::shown(name) + " for version " + fuzz::shown(version) + " and URL " + fuzz::shown(url));
}

}  // namespace
}  // namespace tessel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  Result<ReportResponse> streamed = decodeReportResponse(body);
  Result<ReportResponse> parsed = decodeParsedReportResponse(body);
  FUZZ_CHECK(static_cast<bool>(streamed) == static_cast<bool>(parsed),
             fuzz::shown(body) + (streamed ? " decoded as read, refused parsed: " + parsed.error().message()
                                           : " refused as read: " + streamed.error().message()));
  if (!parsed) {
    FUZZ_CHECK(streamed.error().message() == parsed.error().message(), fuzz::shown(body));
  } else {
    FUZZ_CHECK(*streamed == *parsed, "the two decodings differ for " + fuzz::shown(body));
    const ReportResponse& r = *parsed;
    const ReportUpdate& u = r.Update;
    const ReportConfig& c = r.Config;
    const ReportUpdatePolicy& p = c.UpdatePolicy;
    for (const std::string* t : {&r.Status, &r.ReceivedAt, &u.LatestVersion, &u.DownloadURL, &u.ManifestURL, &u.SHA256,
                                 &u.Signature, &u.Channel, &u.MinSupportedVersion, &c.Message, &c.HubURL, &p.Channel,
                                 &p.TargetVersion, &p.ManifestURL, &p.MinSupportedVersion}) {
      checkShown(*t);
    }
    for (const std::string& service : c.ServicesToMonitor) checkShown(service);
    checkFileName(trimSpace(u.LatestVersion), trimSpace(u.DownloadURL));
    checkFileName(u.LatestVersion, u.DownloadURL);
  }

  const claimResponse claim = decodeClaimResponse(body);
  for (const std::string* t :
       {&claim.Status, &claim.Error, &claim.Organization, &claim.Location, &claim.Config.Message}) {
    checkShown(*t);
  }
  return 0;
}
