/*
 * Checks the helper's command line reader through its one public function, without touching files
 * or processes. Each table row pairs an argument list with the text expected from parsed(), which
 * flattens either outcome, config or error, into one string. A single comparison thus covers all
 * the fields as well as the error wording. Broken JSON is tested apart from the table, by the
 * start of its message alone.
 */
#include "update/helper_args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format.h"

namespace tessel {
namespace {

using Args = std::vector<std::string>;

// "target|source|current|target-version|endpoint|workdir|[restart args]" or
// "error: TEXT".
std::string parsed(const Args& args) {
  Result<updateHelperConfig> cfg = parseUpdateHelperConfig(args);
  if (!cfg) return "error: " + cfg.error().message();
  // Empty fields stay visible as neighbouring bars: without a current version the text reads
  // "/opt/a|/tmp/b||2.0|...". The list is shown without quotes, its items parted by a space, so "
  // -d " and "x" give "[ -d  x]" with two spaces before the x, one from the value and one from the
  // separator.
  return cfg->TargetPath + "|" + cfg->SourcePath + "|" + cfg->CurrentVersion + "|" + cfg->TargetVersion + "|" +
         cfg->StatusEndpoint + "|" + cfg->WorkingDir + "|" + listText(cfg->RestartArgs);
}

TEST(HelperArgsTest, Table) {
  // The smallest list that parses without error; rows built on it differ from a good command line
  // only in what they add.
  const Args required = {"--target",         "/opt/a", "--source",          "/tmp/b",
                         "--target-version", "2.0",    "--status-endpoint", "https://hub/u"};
  // Appends to a fresh copy, so no row affects another. Since the additions come last, they can
  // override a required option: with({"--target", "/opt/c"}) reads "/opt/a" first and ends with
  // "/opt/c". A lone "--target" at the end is likewise the one left without a value.
  auto with = [&](Args more) {
    Args all = required;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      // What the agent writes.
      {{"--target", "/opt/a", "--source", "/tmp/b", "--current-version", "1.0", "--target-version", "2.0",
        "--status-endpoint", "https://hub/u", "--working-dir", "", "--restart-args-json", R"([" -d ","x"])"},
       "/opt/a|/tmp/b|1.0|2.0|https://hub/u||[ -d  x]"},
      {{"--target=/opt/a", "--source", "/tmp/b", "--target-version", "2.0", "--status-endpoint", "https://hub/u"},
       "/opt/a|/tmp/b||2.0|https://hub/u||[]"},
      {{"-target=/opt/a", "-source", "/tmp/b", "-target-version=2.0", "-status-endpoint", "https://hub/u"},
       "/opt/a|/tmp/b||2.0|https://hub/u||[]"},
      // Values are untrimmed, may be empty or begin with "-", and may hold "=".
      {with({"--working-dir", "-w", "--current-version", " 1.0 ", "--source==x"}),
       "/opt/a|=x| 1.0 |2.0|https://hub/u|-w|[]"},
      // Last value wins.
      {with({"--target", "/opt/c"}), "/opt/c|/tmp/b||2.0|https://hub/u||[]"},
      {with({"--restart-args-json", "null"}), "/opt/a|/tmp/b||2.0|https://hub/u||[]"},
      {with({"--restart-args-json", "  "}), "/opt/a|/tmp/b||2.0|https://hub/u||[]"},
      // Reading stops at a non-option, "-" alone, or after "--".
      {with({"extra", "--target", "/x"}), "/opt/a|/tmp/b||2.0|https://hub/u||[]"},
      {with({"-", "--bogus"}), "/opt/a|/tmp/b||2.0|https://hub/u||[]"},
      {with({"--", "--target", "/x"}), "/opt/a|/tmp/b||2.0|https://hub/u||[]"},
      {{"/opt/a", "--target", "/opt/a"}, "error: target path missing"},
      {{}, "error: target path missing"},
      // Reader errors.
      {with({"--bogus", "1"}), "error: flag provided but not defined: -bogus"},
      {with({"--target"}), "error: flag needs an argument: -target"},
      {with({"---x"}), "error: bad flag syntax: ---x"},
      {with({"-=x"}), "error: bad flag syntax: -=x"},
      {with({"--help"}), "error: help requested"},
      {with({"-h"}), "error: help requested"},
      // Restart args are decoded before the required options are tested.
      {{"--restart-args-json", "{}"}, "error: restart args invalid: json: cannot decode object into a list of texts"},
      {with({"--restart-args-json", "[1]"}),
       "error: restart args invalid: json: cannot decode number into a text of the list"},
      // Required options, trimmed, in order.
      {{"--target", " ", "--source", "/b"}, "error: target path missing"},
      {{"--target", "/a"}, "error: source path missing"},
      {{"--target", "/a", "--source", "/b", "--target-version", "\t"}, "error: target version missing"},
      {{"--target", "/a", "--source", "/b", "--target-version", "2"}, "error: status endpoint missing"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every failing row; the
  // printed argument list tells which row it was.
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.args), c.want) << listText(c.args);
  }
  // A broken JSON text carries the reader's own message.
  std::string broken = parsed(with({"--restart-args-json", "[\"a\""}));
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the message comes from the JSON reader and is left open, so a change in its wording does not
  // fail the test.
  EXPECT_EQ(broken.rfind("error: restart args invalid: ", 0), 0u) << broken;
}

}  // namespace
}  // namespace tessel
