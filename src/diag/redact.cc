#include "diag/redact.h"

#include "base/text.h"

namespace tessel {
namespace {

// Whether byte c may be part of a URL: anything but a blank (tab, line
// feed, form feed, carriage return, space; not a vertical tab) or a quote.
// Every byte counts alone, so a byte that is not valid UTF-8 does not end
// the URL either.
bool continuesUrl(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case ' ':
    case '"':
    case '\'':
      return false;
    default:
      return true;
  }
}

// The length of the URL that begins at text[at], 0 when none does: "http://"
// or "https://" (in small letters) and then as many bytes that continue it
// as follow, at least one.
size_t urlLengthAt(std::string_view text, size_t at) {
  std::string_view rest = text.substr(at);
  size_t scheme = 0;
  if (rest.starts_with("http://")) {
    scheme = 7;
  } else if (rest.starts_with("https://")) {
    scheme = 8;
  } else {
    return 0;
  }
  size_t end = scheme;
  while (end < rest.size() && continuesUrl(rest[end])) ++end;
  return end > scheme ? end : 0;
}

// text with every URL replaced by "[redacted-url]", from the left: each URL
// is the longest at the first place one begins, and the search goes on
// after it, so URLs never overlap. A plain scan, with no pattern to build or
// run for each line of the log.
std::string replaceUrls(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find("http"); at != std::string_view::npos; at = text.find("http", at)) {
    const size_t length = urlLengthAt(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    if (out.empty()) out.reserve(text.size());
    out.append(text, copied, at - copied);
    out += "[redacted-url]";
    at += length;
    copied = at;
  }
  if (copied == 0) return std::string(text);
  out.append(text, copied);
  return out;
}

// Inserts marker after every occurrence of key whose value is not redacted
// already (a URL replaced above, a caller's own "[redacted]"): a second
// marker there would only garble the line. The search resumes after the
// marker, which may itself contain key.
void markAfter(std::string& text, std::string_view key, std::string_view marker) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    at += key.size();
    if (std::string_view(text).substr(at).starts_with("[redacted")) continue;
    text.insert(at, marker);
    at += marker.size();
  }
}

}  // namespace

std::string sanitizeSensitiveText(std::string_view value) {
  if (isBlank(value)) return std::string(value);
  std::string text = replaceUrls(value);
  markAfter(text, "hubURL=", "[redacted] ");
  markAfter(text, "agentKey=", "[redacted] ");
  return text;
}

std::string safeErrorText(const Error& err) { return err ? sanitizeSensitiveText(err.message()) : ""; }

std::string maskAgentKey(std::string_view raw) {
  std::string_view key = trimSpace(raw);
  if (key.empty()) return "not set";
  if (key.size() <= 6) return "configured";
  return std::string(key.substr(0, 3)) + "..." + std::string(key.substr(key.size() - 3));
}

std::string redactPathForLog(std::string_view raw) {
  std::string_view path = trimSpace(raw);
  if (path.empty()) return "";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view last = path;
  if (path != "/") {
    if (size_t slash = path.rfind('/'); slash != std::string_view::npos) last = path.substr(slash + 1);
  }
  if (last == "." || last == "/") return "[set]";
  return std::string(last);
}

std::string redactSpawnArg(std::string_view flagName, std::string_view value) {
  if (isBlank(value)) return std::string(value);
  std::string_view flag = trimSpace(flagName);
  if (flag == "--source" || flag == "--target" || flag == "--working-dir") return redactPathForLog(value);
  if (flag == "--status-endpoint") return "[redacted-url]";
  if (flag == "--restart-args-json") return "[redacted-args]";
  return sanitizeSensitiveText(value);
}

}  // namespace tessel
