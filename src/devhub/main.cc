// skarvo-devhub: a development hub on 127.0.0.1 for running an agent on one's
// own machine. Reads its flags, makes or reuses its certificates, issues a
// link code, prints (and with --env-file writes) what an agent needs to reach
// it, and serves until SIGINT or SIGTERM. Exit status: 0 after a signal, 1
// when it cannot start, 2 for a command-line error.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "base/file_replace.h"
#include "base/format.h"
#include "base/os.h"
#include "base/path.h"
#include "base/stop_signals.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "devhub/certificates.h"
#include "devhub/dev_hub.h"
#include "devhub/flags.h"
#include "devhub/http_server.h"

namespace {

using namespace tessel;
using namespace tessel::devhub;

constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr std::chrono::seconds kIdleTimeout{120};

Result<std::string> readToken(const std::string& path) {
  std::optional<std::string> content = readRegularFile(path, 64 << 10);
  if (!content) return newError("--token-file: cannot read " + quote(path) + " as a regular file");
  std::string token(trimSpace(content->substr(0, content->find('\n'))));
  if (token.empty()) return newError("--token-file: " + quote(path) + " holds no token");
  return token;
}

int fail(const std::string& message, int status) {
  std::cerr << "skarvo-devhub: " << message << "\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals before any thread exists, so every thread inherits
  // the mask and only sigwait below receives them.
  sigset_t stopSignals = blockStopSignals();

  Os& os = realOs();
  Result<DevHubFlags> flags = parseDevHubFlags(std::vector<std::string>(argv + 1, argv + argc), os.env);
  if (!flags) {
    std::cerr << "skarvo-devhub: " << flags.error().message() << "\n" << kDevHubUsage;
    return 2;
  }
  if (flags->Help) {
    std::cout << kDevHubUsage;
    return 0;
  }

  DevHubSettings settings = flags->Settings;
  settings.LinkCode = newLinkCode();
  if (!flags->TokenFile.empty()) {
    Result<std::string> token = readToken(flags->TokenFile);
    if (!token) return fail(token.error().message(), 1);
    settings.Token = *token;
  }

  HubServer::Options options;
  options.port = flags->Port;
  options.maxBodyBytes = kMaxBodyBytes;
  options.idleTimeout = kIdleTimeout;
  StoredCertificates certs;
  if (!flags->PlainHTTP) {
    Result<StoredCertificates> stored = loadOrMakeCertificates(flags->StateDir);
    if (!stored) return fail(stored.error().message(), 1);
    certs = std::move(*stored);
    options.tls = {certs.Certificates.ServerCert, certs.Certificates.ServerKey};
  }

  DevHub hub(settings, os.clock, [](const std::string& line) { std::cout << line << std::endl; });
  options.handler = [&hub](const HubRequest& request) { return hub.handle(request); };
  options.refused = [&hub](const HubRefusal& refusal) { hub.refused(refusal); };
  Result<std::unique_ptr<HubServer>> server = HubServer::start(std::move(options));
  if (!server) return fail(server.error().message(), 1);

  std::string scheme = flags->PlainHTTP ? "http" : "https";
  // What an agent needs, one variable a line, with the note printed after it.
  struct EnvLine {
    std::string Line;
    std::string Note;
  };
  std::vector<EnvLine> envLines = {
      {"KORVA_HUB_URL=" + scheme + "://localhost:" + std::to_string((*server)->port()) + "/api/report", ""}};
  if (flags->PlainHTTP) {
    envLines.push_back({"KORVA_ALLOW_HTTP_TARGETS=true", ""});
  } else {
    envLines.push_back({"KORVA_AGENT_CA_CERT_FILE=" + certs.CACertFile, certs.Made ? "made now" : "reused"});
  }
  envLines.push_back({"KORVA_CLAIM_TOKEN=" + settings.LinkCode, "link code issued by this hub"});
  std::string agentEnv;
  for (const EnvLine& env : envLines) agentEnv += env.Line + "\n";
  if (!flags->EnvFile.empty()) {
    if (Error err = replaceFile(flags->EnvFile, agentEnv, 0600); err) return fail("--env-file: " + err.message(), 1);
  }
  std::cout << "Skarvo development hub listening on " << scheme << "://127.0.0.1:" << (*server)->port() << "\n"
            << "Point an agent at it with:\n";
  for (const EnvLine& env : envLines) {
    std::cout << "  " << env.Line << (env.Note.empty() ? "" : "   (" + env.Note + ")") << "\n";
  }
  std::cout << (settings.Token.empty() ? "Bearer token: not checked\n" : "Bearer token: required (from --token-file)\n")
            << "Press Ctrl-C to stop." << std::endl;

  int signal = 0;
  sigwait(&stopSignals, &signal);
  std::cout << "[" << localClockText(os.clock.now()) << "] hub stopping (" << stopSignalName(signal) << ")"
            << std::endl;
  (*server)->stop();
  return 0;
}
