// The cleaner of outside text (base/text.h cleanShownText) on any bytes and
// any limit: the result is valid UTF-8 with no C0 control, DEL, C1 control
// or listed bidirectional character, at most the limit plus the three bytes
// of "…"; a text that was safe already comes back unchanged when it fits;
// and a cut result, without its "…", is a prefix of the uncut one, no longer
// than the limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  FuzzedDataProvider input(data, size);
  const size_t limit = input.ConsumeIntegralInRange<size_t>(0, 600);
  const std::string text = input.ConsumeRemainingBytesAsString();
  const std::string cut = cleanShownText(text, limit);
  const std::string whole = cleanShownText(text, text.size() * 3 + 3);
  const std::string detail = fuzz::shown(text) + " limit " + std::to_string(limit) + " cleaned to " + fuzz::shown(cut) +
                             ", uncut " + fuzz::shown(whole);

  for (const std::string* out : {&cut, &whole}) {
    FUZZ_CHECK(fuzz::isSafeToShow(*out), detail);
  }
  FUZZ_CHECK(cut.size() <= limit + 3, detail);
  FUZZ_CHECK(whole.size() <= text.size(), detail);
  if (whole.size() <= limit) FUZZ_CHECK(cut == whole, detail);
  FUZZ_CHECK(whole.find("\u2026") == std::string::npos || text.find("\u2026") != std::string::npos, detail);
  if (fuzz::isSafeToShow(text)) FUZZ_CHECK(whole == text, detail);
  if (cut != whole) {
    constexpr std::string_view kEllipsis = "\u2026";
    FUZZ_CHECK(std::string_view(cut).ends_with(kEllipsis), detail);
    const std::string_view kept = std::string_view(cut).substr(0, cut.size() - kEllipsis.size());
    FUZZ_CHECK(kept.size() <= limit && std::string_view(whole).starts_with(kept), detail);
    // The cut is at the last whole character that fits.
    FUZZ_CHECK(kept.size() + 4 > limit, detail);
  }
  FUZZ_CHECK(cleanHubText(text) == cleanShownText(text, kHubTextMaxBytes), detail);
  return 0;
}
