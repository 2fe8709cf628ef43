/*
 * Turns the helper's argument list into a filled updateHelperConfig, or into the first error met.
 * readOptions walks the list and stores each value through the pointer that optionField gives for
 * its name. The restart arguments land beside the config as raw text, since they need a second
 * pass as JSON. parseUpdateHelperConfig runs that pass, tests the required fields and moves the
 * config out.
 */
#include "update/helper_args.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace tessel {
namespace {

struct options {
  updateHelperConfig cfg;
  std::string restartArgsJSON;
};

// The pointer leads into opts, so it holds only as long as opts does; nullptr marks an unknown
// name, which readOptions turns into an error.
std::string* optionField(options& opts, std::string_view name) {
  if (name == "target") return &opts.cfg.TargetPath;
  if (name == "source") return &opts.cfg.SourcePath;
  if (name == "current-version") return &opts.cfg.CurrentVersion;
  if (name == "target-version") return &opts.cfg.TargetVersion;
  if (name == "status-endpoint") return &opts.cfg.StatusEndpoint;
  if (name == "working-dir") return &opts.cfg.WorkingDir;
  if (name == "restart-args-json") return &opts.restartArgsJSON;
  return nullptr;
}

Error readOptions(const std::vector<std::string>& args, options& opts) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return Error();
    // Has to come before the dashes are cut off: "--" would leave an empty body and end as a
    // syntax error.
    if (arg == "--") return Error();
    // "--target=/a" loses two characters and "-target=/a" one, both giving "target=/a"; "---x"
    // leaves "-x", refused below.
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return newError("bad flag syntax: " + std::string(arg));
    std::string_view name = body;
    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits, so "--source==x" gives the name "source" and the value "=x".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") return newError("help requested");
    std::string* field = optionField(opts, name);
    if (field == nullptr) return newError("flag provided but not defined: -" + std::string(name));
    if (!hasValue) {
      if (i + 1 >= args.size()) return newError("flag needs an argument: -" + std::string(name));
      // Stepping i here keeps the loop from reading the value as an option of its own.
      value = args[++i];
    }
    field->assign(value);
  }
  return Error();
}

Error decodeRestartArgs(std::string_view text, std::vector<std::string>& out) {
  Result<OrderedJson> doc = parseJSON(text, JsonDocument::kWhole);
  if (!doc) return doc.error();
  if (doc->is_null()) return Error();
  if (!doc->is_array())
    return newError(std::string("json: cannot decode ") + doc->type_name() + " into a list of texts");
  std::vector<std::string> items;
  for (const OrderedJson& item : *doc) {
    if (!item.is_string()) {
      return newError(std::string("json: cannot decode ") + item.type_name() + " into a text of the list");
    }
    items.push_back(item.get<std::string>());
  }
  // Handed over only once every item has proved a string, so a failed decode leaves out as it was.
  out = std::move(items);
  return Error();
}

}  // namespace

Result<updateHelperConfig> parseUpdateHelperConfig(const std::vector<std::string>& args) {
  options opts;
  if (Error err = readOptions(args, opts); err) return err;
  if (!isBlank(opts.restartArgsJSON)) {
    if (Error err = decodeRestartArgs(opts.restartArgsJSON, opts.cfg.RestartArgs); err) {
      return wrap("restart args invalid", err);
    }
  }
  if (isBlank(opts.cfg.TargetPath)) return newError("target path missing");
  if (isBlank(opts.cfg.SourcePath)) return newError("source path missing");
  if (isBlank(opts.cfg.TargetVersion)) return newError("target version missing");
  if (isBlank(opts.cfg.StatusEndpoint)) return newError("status endpoint missing");
  // cfg is a member of a local, which a plain return would copy; the move avoids that.
  return std::move(opts.cfg);
}

}  // namespace tessel
