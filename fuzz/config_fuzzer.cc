// The configuration loader (config/config.h) with an environment made of the
// input and a real configuration file holding the rest of it, and the
// link-state file (config/link_code.h) read from the same bytes:
//  - loading never fails but for the primary hub URL, and what it gives
//    keeps the rules: hub URLs normalised (normalising again changes
//    nothing), the interval and limits within their ranges, the version not
//    blank;
//  - every warning is one line;
//  - the state directory is the state file's, whatever the environment says;
//  - the link state read is trimmed, linked when it has a link code, and
//    reads back the same once saved.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/text.h"
#include "config/config.h"
#include "config/endpoint_url.h"
#include "config/link_code.h"
#include "fuzz_check.h"
#include "support/fake_os.h"

namespace tessel {
namespace {

// A directory of this process's own for the two files, made once and
// removed when the process ends normally.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/tmp/tessel-config-fuzz-XXXXXX";
    const char* made = mkdtemp(tmpl.data());
    FUZZ_CHECK(made != nullptr, "mkdtemp failed");
    path_ = made;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& scratchDir() {
  static const ScratchDir dir;
  return dir.path();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void checkHubURL(const std::string& url, const Config& cfg, const std::string& detail) {
  Result<std::string> again = normalizeEndpointURL(url, cfg.AllowIPTargets, cfg.AllowHTTPTargets);
  FUZZ_CHECK(again && *again == url, fuzz::shown(url) + " normalised again to " +
                                         (again ? fuzz::shown(*again) : again.error().message()) + "\n" + detail);
}

void checkConfig(testing::FakeOs& fake, const std::string& detail) {
  std::ostringstream out, err;
  ConfigReport report;
  Result<Config> cfg = loadConfig(fake.os, BuildSettings{}, out, err, &report);
  if (!cfg) {
    // Only the settings that stop the start: the hub URL, the update key
    // list and the proxy URL.
    const std::string why = cfg.error().message();
    FUZZ_CHECK(why.starts_with("invalid KORVA_HUB_URL: ") || why.starts_with("invalid KORVA_AGENT_UPDATE_PUBLIC_KEY: ") ||
                   why.starts_with("invalid KORVA_AGENT_PROXY_URL: "),
               why + "\n" + detail);
    return;
  }
  checkHubURL(cfg->HubURL, *cfg, detail);
  if (!cfg->BackupHubURL.empty()) checkHubURL(cfg->BackupHubURL, *cfg, detail);
  FUZZ_CHECK(cfg->IntervalSec >= 10 && cfg->FailoverAfterFailures >= 1 && cfg->UpdateHealthWindowSec >= 1 &&
                 cfg->UpdateMaxBytes >= 1,
             detail);
  FUZZ_CHECK(!isBlank(cfg->Version), detail);
  for (const std::string& warning : report.Warnings) {
    FUZZ_CHECK(warning.find('\n') == std::string::npos, fuzz::shown(warning) + "\n" + detail);
  }
}

void checkLinkState(testing::FakeOs& fake, const std::string& content) {
  // The state directory is the one of the state file, wherever the
  // environment puts it.
  FUZZ_CHECK(stateDirectory(fake.os) == dirOf(linkCodeConfigPath(fake.os)),
             fuzz::shown(fake.env.get("KORVA_AGENT_STATE_DIR")) + ": " + fuzz::shown(stateDirectory(fake.os)) +
                 " for " + fuzz::shown(linkCodeConfigPath(fake.os)));
  const std::string dir = scratchDir() + "/state";
  ::mkdir(dir.c_str(), 0700);
  fake.env.set("KORVA_AGENT_STATE_DIR", dir);
  writeFile(dir + "/" + kLinkCodeFileName, content);
  const LinkCodeConfig read = loadLinkCodeConfig(fake.os);
  FUZZ_CHECK(read.ClaimToken == trimSpace(read.ClaimToken), fuzz::shown(content));
  FUZZ_CHECK(read.ClaimToken.empty() || read.Linked, fuzz::shown(content));
  const Error saved = saveLinkCodeConfig(fake.os, read);
  FUZZ_CHECK(!saved, saved.message());
  const LinkCodeConfig again = loadLinkCodeConfig(fake.os);
  FUZZ_CHECK(again.ClaimToken == read.ClaimToken && again.Linked == read.Linked,
             fuzz::shown(content) + " read back as " + fuzz::shown(again.ClaimToken));
}

}  // namespace
}  // namespace tessel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  FuzzedDataProvider input(data, size);
  testing::FakeOs fake;
  std::string detail;
  const auto& settings = configSettings();
  for (int n = input.ConsumeIntegralInRange<int>(0, 8); n > 0; --n) {
    const settingName& setting = settings[input.ConsumeIntegralInRange<size_t>(0, settings.size() - 1)];
    std::string value = input.ConsumeRandomLengthString(120);
    // An absolute configuration file is always the scratch one: the loader
    // must not be sent to read devices or files of the machine.
    if (setting.Env == "KORVA_AGENT_CONFIG_FILE" && trimSpace(value).starts_with("/")) continue;
    detail += std::string(setting.Env) + "=" + fuzz::shown(value) + "\n";
    fake.env.set(std::string(setting.Env), std::move(value));
  }
  const bool useFile = input.ConsumeBool();
  const std::string content = input.ConsumeRemainingBytesAsString();
  const std::string file = scratchDir() + "/agent.json";
  writeFile(file, content);
  if (useFile) {
    fake.env.set("KORVA_AGENT_CONFIG_FILE", file);
    detail += "file " + fuzz::shown(content) + "\n";
  }
  checkConfig(fake, detail);
  checkLinkState(fake, content);
  return 0;
}
