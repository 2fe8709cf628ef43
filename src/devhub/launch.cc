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
                                        std::string_view linkCode, const UpdateOffer& update) {
  std::vector<AgentSetting> settings = {{"KORVA_HUB_URL=" + hubBaseURL(plainHTTP, port) + "/api/report", ""}};
  if (plainHTTP) {
    settings.push_back({"KORVA_ALLOW_HTTP_TARGETS=true", ""});
  } else {
    settings.push_back({"KORVA_AGENT_CA_CERT_FILE=" + certs.CACertFile, certs.Made ? "made now" : "reused"});
  }
  settings.push_back({"KORVA_CLAIM_TOKEN=" + std::string(linkCode), "link code issued by this hub"});
  if (!update.Version.empty()) {
    if (update.Signature.empty()) {
      settings.push_back({"KORVA_AGENT_ALLOW_UNSIGNED_UPDATES=true", "the update is not signed"});
    } else {
      settings.push_back({"KORVA_AGENT_UPDATE_PUBLIC_KEY=" + update.PublicKey, "checks the update's signature"});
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
    text += "  " + s.Line + (s.Note.empty() ? "" : "   (" + s.Note + ")") + "\n";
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
