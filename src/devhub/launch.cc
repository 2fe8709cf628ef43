#include "devhub/launch.h"

#include <optional>

#include "base/format.h"
#include "base/path.h"
#include "base/stop_signals.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "devhub/summaries.h"

namespace tessel::devhub {
namespace {

constexpr size_t kMaxTokenFileBytes = 64 << 10;

std::string schemeOf(bool plainHTTP) { return plainHTTP ? "http" : "https"; }

// path quoted for a POSIX shell: as it is when it holds only characters a
// shell takes literally, else in single quotes.
std::string shellQuote(std::string_view path) {
  bool plain = !path.empty();
  for (char c : path) {
    plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("/._-+,:@%").find(c) != std::string_view::npos);
  }
  if (plain) return std::string(path);
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string hubBaseURL(bool plainHTTP, int port) {
  return schemeOf(plainHTTP) + "://localhost:" + std::to_string(port);
}

Result<std::string> readTokenFile(const std::string& path) {
  std::optional<std::string> content = readRegularFile(path, kMaxTokenFileBytes);
  if (!content) return newError("--token-file: cannot read " + quote(path) + " as a regular file");
  std::string token(trimSpace(content->substr(0, content->find('\n'))));
  if (token.empty()) return newError("--token-file: " + quote(path) + " holds no token");
  return token;
}

std::vector<AgentSetting> agentSettings(bool plainHTTP, int port, const StoredCertificates& certs,
                                        std::string_view linkCode, const AgentToken& token, const UpdateOffer& update) {
  std::vector<AgentSetting> settings = {{"KORVA_HUB_URL=" + hubBaseURL(plainHTTP, port) + "/api/report", ""}};
  if (plainHTTP) {
    settings.push_back({"KORVA_ALLOW_HTTP_TARGETS=true", ""});
  } else {
    settings.push_back({"KORVA_AGENT_CA_CERT_FILE=" + certs.CACertFile, certs.Made ? "made now" : "reused"});
  }
  if (!token.Value.empty()) {
    // The token is a secret, and this hub keeps secrets off its console: it is
    // read from a file so that it stays out of the process list, the request
    // lines never show it, and the console is often shared, scrolled back or
    // pasted into a bug report. So the console shows where the token is, as a
    // shell line that reads it the way the hub does (the file's first line),
    // ready to paste; the --env-file, the owner's alone, holds the token itself.
    settings.push_back({"KORVA_AGENT_TOKEN=" + token.Value, "the bearer token in --token-file, not shown",
                        "KORVA_AGENT_TOKEN=\"$(head -n 1 " + shellQuote(token.File) + ")\""});
  }
  settings.push_back({"KORVA_CLAIM_TOKEN=" + std::string(linkCode), "link code issued by this hub"});
  if (!update.Version.empty()) {
    if (update.Signature.empty()) {
      settings.push_back({"KORVA_AGENT_ALLOW_UNSIGNED_UPDATES=true", "the update is not signed"});
    } else {
      const bool both = update.TrustedKeys != update.PublicKey && !update.TrustedKeys.empty();
      settings.push_back({"KORVA_AGENT_UPDATE_PUBLIC_KEY=" + (both ? update.TrustedKeys : update.PublicKey),
                          both ? "the current and the next update key" : "checks the update's signature"});
    }
    if (plainHTTP) settings.push_back({"KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS=true", ""});
  }
  return settings;
}

std::string envFileText(const std::vector<AgentSetting>& settings) {
  std::string text;
  for (const AgentSetting& s : settings) text += s.Line + "\n";
  return text;
}

std::string listeningText(bool plainHTTP, int port, const std::vector<AgentSetting>& settings, bool tokenChecked,
                          const UpdateOffer& update) {
  std::string text = "Skarvo development hub listening on " + schemeOf(plainHTTP) +
                     "://127.0.0.1:" + std::to_string(port) + "\nPoint an agent at it with:\n";
  for (const AgentSetting& s : settings) {
    text += "  " + (s.Shown.empty() ? s.Line : s.Shown) + (s.Note.empty() ? "" : "   (" + s.Note + ")") + "\n";
  }
  text += tokenChecked ? "Bearer token: required (from --token-file)\n" : "Bearer token: not checked\n";
  if (!update.Version.empty()) {
    text += "Update v" + update.Version + " offered to agents of other versions" +
            (update.InstallNow ? ", install now" : ", not to install yet") + ":\n";
    text +=
        "  " + update.DownloadURL + "   (" + update.File + ", " + bytesText(static_cast<double>(update.Size)) + ")\n";
    text += "  sha256 " + update.SHA256 + "\n";
    text += update.Signature.empty() ? "  unsigned\n" : "  signature " + update.Signature + "\n";
  }
  return text + "Press Ctrl-C to stop.\n";
}

std::string stoppingLine(std::chrono::system_clock::time_point now, int signal) {
  return "[" + localClockText(now) + "] hub stopping (" + stopSignalName(signal) + ")";
}

}  // namespace tessel::devhub
