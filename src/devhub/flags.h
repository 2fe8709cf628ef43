// The development hub's command line: a command word, then flags. Each flag
// is "--name value" or "--name=value"; --http, --install-now,
// --unsigned-update, --replace, --help (or -h) and --version take no value.
//
//   (no command)           serve agents, with the flags below
//   help, version          the same as --help and --version; nothing may
//                          follow them
//   keygen [--replace]     make the update signing key pair in the state
//                          directory and print its public key; without
//                          --replace an existing pair is kept and its
//                          public key printed
//   keygen --next [--replace]
//                          the same for the next key pair, held beside the
//                          current one while the signing key is changed
//   keygen --promote       make the next pair the current one (the old
//                          current pair is gone) and print its public key
//   sign FILE              print FILE's SHA-256 digest and the signature
//                          over it, made with the state directory's key
// keygen and sign take --state-dir, --help and --version besides, sign also
// --signing-key. With
// --help or --version anywhere, the other flags are read (a flag that does
// not exist still fails) but not checked against each other.
//
//   --port N               port on 127.0.0.1 (default 8443)
//   --state-dir DIR        where the certificates and the update signing key
//                          are kept (default $XDG_STATE_HOME/skarvo-devhub,
//                          else $HOME/.local/state/skarvo-devhub)
//   --http                 plain HTTP instead of HTTPS
//   --token-file FILE      requests must carry the bearer token held in FILE
//                          (its first line, trimmed); a file rather than the
//                          token itself, so it stays out of the process list
//   --interval N           "check_interval_seconds" pushed to agents (>= 10)
//   --metrics-interval N   "metrics_interval_seconds" pushed to agents (>= 30)
//   --message TEXT         "message" pushed to agents
//   --hub-url URL          "hub_url" pushed to agents
//   --env-file FILE        once listening, write what an agent needs
//                          (KORVA_HUB_URL, KORVA_AGENT_CA_CERT_FILE or
//                          KORVA_ALLOW_HTTP_TARGETS, KORVA_AGENT_TOKEN with
//                          --token-file, KORVA_CLAIM_TOKEN, and what an
//                          announced update needs) to FILE as
//                          NAME=value lines, readable by the owner alone; its
//                          appearance tells a script the hub is up
//   --update-version V     announce version V to every agent whose heartbeat
//                          names another version (both --update-* flags or
//                          neither)
//   --update-file FILE     the update itself: served by the hub over its own
//                          HTTPS, its digest taken and signed at start with
//                          the key from keygen (the hub refuses to start
//                          without one)
//   --install-now          the announcement says "install_now" (default: it
//                          only announces)
//   --unsigned-update      announce without a signature (agents then need
//                          KORVA_AGENT_ALLOW_UNSIGNED_UPDATES=true)
//   --signing-key WHICH    serve and sign: sign with the "current" key
//                          (default) or the "next" one
//   --max-connections N    connections served at once, a thread each
//                          (default 64); more wait unaccepted
//   --stall-seconds S      on SIGUSR1, hold every request for S seconds
//                          and then answer them all together, as a hub that
//                          stalls (default 0: SIGUSR1 is not caught)
//
// parseDevHubFlags only reads; it fails with a text naming the flag at fault.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/os.h"
#include "devhub/dev_hub.h"
#include "devhub/update_signing.h"

namespace tessel::devhub {

struct DevHubFlags {
  enum class Command { kServe, kKeygen, kSign };
  Command Which = Command::kServe;
  std::string SignFile;     // sign's FILE
  bool ReplaceKey = false;  // keygen --replace
  bool NextKey = false;     // keygen --next
  bool PromoteKey = false;  // keygen --promote
  KeySlot SigningKey = KeySlot::kCurrent;  // --signing-key

  int Port = 8443;
  std::string StateDir;
  bool PlainHTTP = false;
  std::string TokenFile;
  // What the hub pushes to agents: the intervals, Message and HubURL come from
  // the flags, the rest keeps the hub's defaults.
  DevHubSettings Settings;
  std::string EnvFile;
  std::string UpdateVersion;  // empty: no update is announced
  std::string UpdateFile;
  bool InstallNow = false;
  bool UnsignedUpdate = false;
  int64_t MaxConnections = 64;
  int64_t StallSeconds = 0;
  bool Help = false;
  bool Version = false;
};

// The usage text printed for --help and after a flag error.
extern const char* const kDevHubUsage;

// What --version prints: "skarvo-devhub <version>\n", the build's version
// (base/build_info.h, as the agent takes it) trimmed, "0.0.0-dev" when the
// build has none.
std::string devHubVersionLine(std::string_view builtVersion);

// args are the arguments after the program name.
Result<DevHubFlags> parseDevHubFlags(const std::vector<std::string>& args, const Env& env);

}  // namespace tessel::devhub
