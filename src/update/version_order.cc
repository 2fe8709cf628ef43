/*
 * Parses versions, orders them and decides whether an update may go ahead. Text is first
 * normalised, then split by parseSemver into three core numbers and pre-release identifiers;
 * compareVersions looks at the core first and turns to comparePre only when all three numbers are
 * equal. checkUpdateVersion builds its refusals on that order. Text that does not parse gives no
 * order at all, which callers must keep apart from "equal".
 */
#include "update/version_order.h"

#include <vector>

#include "base/format.h"
#include "base/number.h"
#include "base/text.h"

namespace tessel {
namespace {

// Views into the text parsed, which must outlive it.
struct semver {
  uint64_t Core[3] = {0, 0, 0};
  std::vector<std::string_view> Pre;  // empty: a release
};

// Empty text does not count as digits, which is what rejects an empty core part as in "1..0".
bool allDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Keeps empty parts, so that the caller can reject them: "a..b" gives "a", "" and "b", and empty
// text gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::optional<semver> parseSemver(std::string_view text) {
  std::string_view v = text;
  // Build metadata goes first because it may hold a "-" itself: "1.2.3+a-b" must not be read as
  // having a pre-release.
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  semver out;
  // Only the first "-" separates; later ones belong to an identifier, so "1.0.0-a-b" has the
  // single identifier "a-b". For "-1.0.0" the core left over is empty, and the count of three
  // below rejects it.
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    out.Pre = split(v.substr(dash + 1), '.');
    for (std::string_view id : out.Pre) {
      if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                            std::string_view::npos) {
        return std::nullopt;
      }
    }
    v = v.substr(0, dash);
  }
  std::vector<std::string_view> core = split(v, '.');
  if (core.size() != 3) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    // The digit check keeps signs and spaces away from the number parser. A value above
    // 18446744073709551615 does not fit and makes the whole version unorderable.
    std::optional<uint64_t> n = allDigits(core[i]) ? parseUnsigned(core[i]) : std::nullopt;
    if (!n) return std::nullopt;
    out.Core[i] = *n;
  }
  return out;
}

int comparePre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);  // a release is higher
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = allDigits(a[i]), bn = allDigits(b[i]);
    if (an && bn) {
      // Numbers of any length: the longer is larger once leading zeros go.
      std::string_view x = a[i].substr(std::min(a[i].find_first_not_of('0'), a[i].size()));
      std::string_view y = b[i].substr(std::min(b[i].find_first_not_of('0'), b[i].size()));
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

const char* const kAllowHint = " (set KORVA_AGENT_ALLOW_UPDATE_DOWNGRADE=true to allow)";

}  // namespace

std::string normalizedVersion(std::string_view version) {
  std::string_view v = trimSpace(version);
  // Takes one letter only: "vv1.0.0" keeps a "v" and so does not parse.
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  return std::string(v);
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  // The parsed versions point into these.
  const std::string left = normalizedVersion(a), right = normalizedVersion(b);
  std::optional<semver> x = parseSemver(left);
  std::optional<semver> y = parseSemver(right);
  if (!x || !y) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (x->Core[i] != y->Core[i]) return x->Core[i] < y->Core[i] ? -1 : 1;
  }
  return comparePre(x->Pre, y->Pre);
}

bool sameVersionText(std::string_view a, std::string_view b) { return normalizedVersion(a) == normalizedVersion(b); }

Error checkUpdateVersion(std::string_view running, std::string_view candidate, bool allowDowngrade) {
  const std::string from = normalizedVersion(running), to = normalizedVersion(candidate);
  std::optional<int> order = compareVersions(from, to);
  // Comes before allowDowngrade, so the same version is refused even then. The text comparison
  // catches equal names that have no order, such as "dev-build" against itself; the order catches
  // different texts of one version, such as "1.0.0+a" and "1.0.0".
  if ((order && *order == 0) || from == to) return newError("already running " + from);
  if (allowDowngrade) return Error();
  if (!order) return newError("version " + quote(to) + " cannot be ordered against " + from + kAllowHint);
  if (*order > 0) return newError("downgrade from " + from + " to " + to + " refused" + kAllowHint);
  return Error();
}

// Scans line by line and returns the first match, so other output around it does no harm:
// "skarvo-tessel 1.2.0 (source: x)" gives "1.2.0". A line that matches only in part is skipped and
// the search goes on.
std::optional<std::string> versionFromVersionOutput(std::string_view output) {
  static constexpr std::string_view kPrefix = "skarvo-tessel ";
  static constexpr std::string_view kSource = " (source: ";
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Moving to the end of the output stops the loop after a last line that has no newline.
    start = end == std::string_view::npos ? output.size() : end + 1;
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    // Searches from the right, so the last marker ends the version. A marker at 0 would mean an
    // empty version, which is not accepted.
    size_t source = line.rfind(kSource);
    if (source == std::string_view::npos || source == 0 || !line.ends_with(")")) continue;
    return std::string(line.substr(0, source));
  }
  return std::nullopt;
}

}  // namespace tessel
