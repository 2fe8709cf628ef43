// The development hub's start and stop as its user sees them: the bearer
// token read from --token-file, the settings an agent needs to reach the hub
// (printed once it listens, and written as the --env-file), and the lines
// printed when it starts listening and when it stops.
//
// Pure functions apart from readTokenFile, which reads one file: any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devhub/certificates.h"
#include "devhub/update_signing.h"

namespace tessel::devhub {

// The bearer token held in the file at path: its first line, trimmed. Fails
// with "--token-file: cannot read %q as a regular file" (missing, unreadable,
// not a regular file or above 64 KiB) or "--token-file: %q holds no token"
// (the first line is blank).
Result<std::string> readTokenFile(const std::string& path);

// One variable an agent needs: "NAME=value" as the --env-file holds it, a
// note shown after it on the console ("" for none), and for a secret what
// the console shows in place of Line ("" for Line itself).
struct AgentSetting {
  std::string Line;
  std::string Note;
  std::string Shown = {};
};

// The bearer token of --token-file: its value, and the file's absolute path.
// Empty Value: none is checked.
struct AgentToken {
  std::string Value;
  std::string File;
};

// The hub's own address as agents reach it: "https://localhost:8443", or
// "http://..." for plain HTTP.
std::string hubBaseURL(bool plainHTTP, int port);

// What an agent needs to reach the hub listening on port: KORVA_HUB_URL (the
// heartbeat URL on localhost), then KORVA_ALLOW_HTTP_TARGETS=true for plain
// HTTP or else KORVA_AGENT_CA_CERT_FILE (noted "made now" or "reused"), then
// KORVA_AGENT_TOKEN when token has a value, then KORVA_CLAIM_TOKEN with
// linkCode. certs is read only for HTTPS. When update offers a version, what
// its install needs follows: KORVA_AGENT_UPDATE_PUBLIC_KEY with the key that
// signed it, or KORVA_AGENT_ALLOW_UNSIGNED_UPDATES=true for an unsigned one,
// and KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS=true for plain HTTP.
//
// The token's line holds the token itself, for the --env-file (the owner's
// alone); the console shows KORVA_AGENT_TOKEN="$(head -n 1 FILE)" in its
// place (see launch.cc).
std::vector<AgentSetting> agentSettings(bool plainHTTP, int port, const StoredCertificates& certs,
                                        std::string_view linkCode, const AgentToken& token = {},
                                        const UpdateOffer& update = {});

// The --env-file content: each setting's line followed by "\n".
std::string envFileText(const std::vector<AgentSetting>& settings);

// What the hub prints once it listens on port: the address, the settings
// as the console shows them, with their notes, whether requests must carry
// the bearer token, the update offered (when update has a Version), and how
// to stop it; every line ends with "\n".
std::string listeningText(bool plainHTTP, int port, const std::vector<AgentSetting>& settings, bool tokenChecked,
                          const UpdateOffer& update = {});

// "[<local clock>] hub stopping (<signal name>)", without a line end.
std::string stoppingLine(std::chrono::system_clock::time_point now, int signal);

}  // namespace tessel::devhub
