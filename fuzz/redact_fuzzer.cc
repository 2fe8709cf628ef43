// Redaction (diag/redact.h) on any message: a secret placed in an http or
// https URL inside a message never survives sanitizeSensitiveText, whatever
// stands around the URL, and neither does it through safeErrorText; the
// URL's place is marked. Masked agent keys show at most their first and
// last three bytes, and a logged path at most its last element.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "diag/redact.h"
#include "fuzz_check.h"

namespace tessel {
namespace {

constexpr std::string_view kSecret = "pw-S3cr3tV4lu3";

// text without any occurrence of the secret, even one that removing
// another would make.
std::string withoutSecret(std::string text) {
  for (size_t at = text.find(kSecret); at != std::string::npos; at = text.find(kSecret)) text.erase(at, 1);
  return text;
}

// text with the bytes that end a URL in log text taken out.
std::string urlBytes(std::string text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(" \t\n\f\r\"'").find(c) == std::string_view::npos) out += c;
  }
  return out;
}

}  // namespace
}  // namespace tessel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  FuzzedDataProvider input(data, size);
  const bool https = input.ConsumeBool();
  const char ends[] = " \t\n\f\r\"'";
  const char before = ends[input.ConsumeIntegralInRange<size_t>(0, 6)];
  const char after = ends[input.ConsumeIntegralInRange<size_t>(0, 6)];
  const std::string head = withoutSecret(input.ConsumeRandomLengthString(200));
  const std::string inFront = urlBytes(input.ConsumeRandomLengthString(100));
  const std::string behind = urlBytes(input.ConsumeRandomLengthString(100));
  const std::string tail = withoutSecret(input.ConsumeRemainingBytesAsString());

  const std::string url = std::string(https ? "https://" : "http://") + inFront + std::string(kSecret) + behind;
  const std::string message = head + before + url + after + tail;
  const std::string sanitized = sanitizeSensitiveText(message);
  FUZZ_CHECK(sanitized.find(kSecret) == std::string::npos,
             fuzz::shown(message) + " sanitised to " + fuzz::shown(sanitized));
  FUZZ_CHECK(sanitized.find("[redacted-url]") != std::string::npos, fuzz::shown(sanitized));
  const std::string errorText = safeErrorText(newError(message));
  FUZZ_CHECK(errorText.find(kSecret) == std::string::npos, fuzz::shown(errorText));

  const std::string masked = maskAgentKey(tail);
  FUZZ_CHECK(masked == "not set" || masked == "configured" || masked.size() == 9,
             fuzz::shown(tail) + " masked as " + fuzz::shown(masked));
  const std::string path = redactPathForLog(head);
  FUZZ_CHECK(path.find('/') == std::string::npos, fuzz::shown(head) + " logged as " + fuzz::shown(path));
  return 0;
}
