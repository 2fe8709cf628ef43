// skarvo-devhub: a development hub on 127.0.0.1 for running an agent on one's
// own machine. Reads its flags, makes or reuses its certificates, prepares the
// update it offers (digest and signature), issues a link code, prints (and
// with --env-file writes) what an agent needs to reach it, and serves until
// SIGINT or SIGTERM; with --stall-seconds, each SIGUSR1 starts a stall. Exit
// status: 0 after a signal, 1 when it cannot start, 2 for a command-line
// error. "help" (-h, --help) prints the usage and "version" (--version) the
// version, both on standard output with status 0.
//
// "skarvo-devhub keygen" makes the update signing key pair and prints the
// public key alone on standard output (where it was written goes to standard
// error). When a pair exists already it prints that pair's public key the
// same way, and on standard error that it kept the pair and how to replace
// it; the status is 0 then too, since what was asked for, a key to give
// agents, is there: a script may run keygen every time and take its output.
// "keygen --next" does the same for the next key pair, and "keygen --promote"
// makes that pair the current one and prints its public key.
// "skarvo-devhub sign FILE" prints "sha256 <digest>" and "signature
// <base64>", one per line. Both exit 0, or 1 with a reason.
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "base/file_replace.h"
#include "base/os.h"
#include "base/path.h"
#include "base/stop_signals.h"
#include "devhub/certificates.h"
#include "devhub/dev_hub.h"
#include "devhub/flags.h"
#include "devhub/http_server.h"
#include "devhub/launch.h"
#include "devhub/update_signing.h"

namespace {

using namespace tessel;
using namespace tessel::devhub;

constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr std::chrono::seconds kIdleTimeout{120};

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
  if (flags->Version) {
    std::cout << devHubVersionLine(buildVersion);
    return 0;
  }
  if (flags->Which == DevHubFlags::Command::kKeygen && flags->PromoteKey) {
    Result<std::string> promoted = promoteNextUpdateKey(flags->StateDir);
    if (!promoted) return fail(promoted.error().message(), 1);
    std::cerr << "skarvo-devhub: the next update signing key is now the current one at "
              << joinPath(flags->StateDir, kUpdateKeyFileName)
              << "; agents may drop every other key from KORVA_AGENT_UPDATE_PUBLIC_KEY and keep this one:\n";
    std::cout << *promoted << std::endl;
    return 0;
  }
  if (flags->Which == DevHubFlags::Command::kKeygen && flags->NextKey) {
    Result<UpdateKeyPair> pair = makeUpdateKey(flags->StateDir, flags->ReplaceKey, KeySlot::kNext);
    if (!pair) return fail(pair.error().message(), 1);
    const std::string keyFile = joinPath(flags->StateDir, kNextUpdateKeyFileName);
    std::cerr << "skarvo-devhub: " << (pair->Made ? "next update signing key written to " : "kept the next update "
                                                                                          "signing key at ")
              << keyFile
              << "; give agents its public key beside the current one in KORVA_AGENT_UPDATE_PUBLIC_KEY "
                 "(current,next), and sign with it (--signing-key next) once every agent has both:\n";
    std::cout << pair->PublicKey << std::endl;
    return 0;
  }
  if (flags->Which == DevHubFlags::Command::kKeygen) {
    Result<UpdateKeyPair> pair = makeUpdateKey(flags->StateDir, flags->ReplaceKey);
    if (!pair) return fail(pair.error().message(), 1);
    const std::string keyFile = joinPath(flags->StateDir, kUpdateKeyFileName);
    if (pair->Made) {
      std::cerr << "skarvo-devhub: update signing key written to " << keyFile
                << "; give agents its public key as KORVA_AGENT_UPDATE_PUBLIC_KEY:\n";
    } else {
      std::cerr << "skarvo-devhub: an update signing key exists already at " << keyFile
                << " and is kept; give agents its public key as KORVA_AGENT_UPDATE_PUBLIC_KEY (run keygen with "
                   "--replace to make a new pair instead; agents then need the new public key):\n";
    }
    std::cout << pair->PublicKey << std::endl;
    return 0;
  }
  if (flags->Which == DevHubFlags::Command::kSign) {
    Result<UpdateKey> key = UpdateKey::load(flags->StateDir, flags->SigningKey);
    if (!key) return fail(key.error().message(), 1);
    Result<SignedFile> signedFile = signFile(*key, flags->SignFile);
    if (!signedFile) return fail(signedFile.error().message(), 1);
    std::cout << "sha256 " << signedFile->SHA256 << "\nsignature " << signedFile->Signature << std::endl;
    return 0;
  }

  DevHubSettings settings = flags->Settings;
  settings.LinkCode = newLinkCode();
  AgentToken agentToken;
  if (!flags->TokenFile.empty()) {
    Result<std::string> token = readTokenFile(flags->TokenFile);
    if (!token) return fail(token.error().message(), 1);
    settings.Token = *token;
    // Absolute, so that the line shown for it works from any directory.
    std::error_code ignored;
    agentToken = {*token, std::filesystem::absolute(flags->TokenFile, ignored).lexically_normal().string()};
  }

  if (!flags->UpdateVersion.empty()) {
    Result<UpdateOffer> offer =
        makeUpdateOffer(flags->UpdateVersion, flags->UpdateFile, flags->InstallNow, flags->UnsignedUpdate,
                        flags->StateDir, hubBaseURL(flags->PlainHTTP, flags->Port), flags->SigningKey);
    if (!offer) return fail(offer.error().message(), 1);
    settings.Update = std::move(*offer);
  }

  // Caught by the sigwait below once the stall is configured; blocked before
  // the server's threads exist, so they inherit the mask.
  sigset_t waitedFor = stopSignals;
  if (flags->StallSeconds > 0) {
    sigset_t stall;
    sigemptyset(&stall);
    sigaddset(&stall, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stall, nullptr);
    sigaddset(&waitedFor, SIGUSR1);
  }

  HubServer::Options options;
  options.port = flags->Port;
  options.maxConnections = static_cast<size_t>(flags->MaxConnections);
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

  int port = (*server)->port();
  std::vector<AgentSetting> agentEnv =
      agentSettings(flags->PlainHTTP, port, certs, settings.LinkCode, agentToken, settings.Update);
  if (!flags->EnvFile.empty()) {
    if (Error err = replaceFile(flags->EnvFile, envFileText(agentEnv), 0600); err) {
      return fail("--env-file: " + err.message(), 1);
    }
  }
  std::cout << listeningText(flags->PlainHTTP, port, agentEnv, !settings.Token.empty(), settings.Update) << std::flush;

  int signal = 0;
  while (sigwait(&waitedFor, &signal) == 0 && signal == SIGUSR1) {
    hub.stallFor(std::chrono::seconds(flags->StallSeconds));
  }
  std::cout << stoppingLine(os.clock.now(), signal) << std::endl;
  (*server)->stop();
  return 0;
}
