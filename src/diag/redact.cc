#include "diag/redact.h"

#include <re2/re2.h>

#include "base/text.h"

namespace tessel {
namespace {

// Latin-1 so that every byte is one character: in UTF-8 mode an invalid byte
// would end the match and leave the rest of the URL in the text.
// Never destroyed: a detached task (the startup report) may still be
// logging while the process exits.
const RE2& urlPattern() {
  static const RE2* const kUrl = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"(https?://[^\s"']+)", options);
  }();
  return *kUrl;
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

void prepareRedaction() { (void)urlPattern(); }

std::string sanitizeSensitiveText(std::string_view value) {
  std::string text(value);
  if (isBlank(text)) return text;
  const RE2& url = urlPattern();
  // The literal is fixed, so this only guards against a broken library: hide
  // everything rather than let URLs through.
  if (!url.ok()) return "[redacted]";
  RE2::GlobalReplace(&text, url, "[redacted-url]");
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
