// The development hub (devhub/http_wire.h, devhub/dev_hub.h) on any bytes a
// client may send over one connection:
//  - the request head and body readers give the same requests and refusals
//    whether the bytes arrive in pieces of the sizes the input picks or all
//    at once;
//  - a head that reads has a method and values without surrounding blanks;
//  - every line the hub prints for what it read is safe to show on a
//    terminal and holds neither the hub's bearer token nor its link code,
//    unless the client itself put them where the hub shows client texts;
//  - what the hub keeps of agents stays within its bounds.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "devhub/dev_hub.h"
#include "devhub/http_wire.h"
#include "devhub/summaries.h"
#include "fuzz_check.h"
#include "support/fake_os.h"

namespace tessel {
namespace {

using devhub::ByteStream;
using devhub::DevHub;
using devhub::DevHubSettings;
using devhub::HubRefusal;
using devhub::HubReply;
using devhub::HubRequest;
using devhub::ReadOutcome;

constexpr std::string_view kToken = "tok_Zq8JrW2mXv4LpN6cT1";
constexpr std::string_view kLinkCode = "lc_k3v9x2m7q1w8e5r4t6y0u2i4";
constexpr size_t kMaxBody = 64 << 10;
constexpr int kMaxRequests = 16;

// Delivers the client's bytes in pieces whose sizes repeat the given
// pattern (a zero there: everything left at once); whatever is written is
// dropped.
class PieceStream : public ByteStream {
 public:
  PieceStream(std::string_view bytes, std::vector<size_t> pieces) : bytes_(bytes), pieces_(std::move(pieces)) {}
  bool readMore(std::string& buffer) override {
    if (bytes_.empty()) return false;
    size_t n = pieces_.empty() ? bytes_.size() : pieces_[next_++ % pieces_.size()];
    if (n == 0 || n > bytes_.size()) n = bytes_.size();
    buffer.append(bytes_.substr(0, n));
    bytes_.remove_prefix(n);
    return true;
  }
  bool writeAll(std::string_view) override { return true; }

 private:
  std::string_view bytes_;
  std::vector<size_t> pieces_;
  size_t next_ = 0;
};

// The texts of request in which a client could have put a secret that the
// hub then shows as the client's: all but the bearer token's header and the
// link code's member.
std::string clientTexts(const HubRequest& request) {
  std::string out = request.Method + "\n" + request.Path + "\n" + request.Query + "\n";
  for (const auto& [name, value] : request.Headers) {
    if (!equalFoldASCII(name, "Authorization")) out += name + ": " + value + "\n";
  }
  Result<OrderedJson> body = parseJSON(request.Body, JsonDocument::kWhole);
  if (body && body->is_object()) {
    body->erase("claim_token");
    out += body->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } else {
    out += request.Body;
  }
  return out;
}

void checkLine(const std::string& line, const std::string& client) {
  FUZZ_CHECK(fuzz::isSafeToShow(line), "printed " + fuzz::shown(line));
  for (std::string_view secret : {kToken, kLinkCode}) {
    if (line.find(secret) == std::string::npos) continue;
    FUZZ_CHECK(client.find(secret) != std::string::npos, "printed " + fuzz::shown(line));
  }
}

std::string describe(const ReadOutcome& o) {
  return "outcome " + std::to_string(static_cast<int>(o.What)) + " " + std::to_string(o.Status) + " " + o.Why;
}

std::string describe(const HubRequest& r, bool closeAfter) {
  std::string out = "request " + fuzz::shown(r.Method) + " " + fuzz::shown(r.Path) + " ? " + fuzz::shown(r.Query);
  for (const auto& [name, value] : r.Headers) out += " [" + fuzz::shown(name) + ": " + fuzz::shown(value) + "]";
  return out + " body " + fuzz::shown(r.Body) + (closeAfter ? " close" : "");
}

// Serves one connection's bytes as the server does; the transcript of what
// was read and printed.
std::string serve(std::string_view bytes, std::vector<size_t> pieces, bool withToken) {
  testing::FakeClock clock;
  std::vector<std::string> lines;
  DevHubSettings settings;
  if (withToken) settings.Token = std::string(kToken);
  settings.LinkCode = std::string(kLinkCode);
  DevHub hub(settings, clock, [&](const std::string& line) { lines.push_back(line); });

  PieceStream stream(bytes, std::move(pieces));
  std::string buffer, transcript;
  for (int i = 0; i < kMaxRequests; ++i) {
    HubRequest request;
    bool closeAfter = false;
    ReadOutcome head = devhub::readRequestHead(stream, buffer, request, closeAfter);
    ReadOutcome outcome = head;
    if (head.What == ReadOutcome::Kind::kRead) {
      FUZZ_CHECK(!request.Method.empty(), describe(request, closeAfter));
      for (const auto& header : request.Headers) {
        const std::string& value = header.second;
        FUZZ_CHECK(value.empty() ||
                       (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t'),
                   describe(request, closeAfter));
      }
      outcome = devhub::readRequestBody(stream, buffer, kMaxBody, request);
    }
    transcript += describe(outcome) + "\n" + describe(request, closeAfter) + "\n";
    const size_t printedBefore = lines.size();
    if (outcome.What == ReadOutcome::Kind::kRefused) {
      hub.refused(HubRefusal{outcome.Status, request.Path, outcome.Why});
    } else if (outcome.What == ReadOutcome::Kind::kRead) {
      HubReply reply = hub.handle(request);
      PieceStream sink("", {});
      devhub::writeReply(sink, reply, request.Method, closeAfter, [](std::chrono::milliseconds) { return true; });
    }
    const std::string client = clientTexts(request);
    for (size_t l = printedBefore; l < lines.size(); ++l) {
      checkLine(lines[l], client);
      transcript += lines[l] + "\n";
    }
    if (outcome.What != ReadOutcome::Kind::kRead || closeAfter) break;
  }
  // What the hub keeps of agents is bounded, however long their texts.
  FUZZ_CHECK(hub.keptAgents() <= devhub::kMaxKeptAgents &&
                 hub.keptBytes() <= 32 + hub.keptAgents() * (32 + devhub::kMaxShownBytes + 3),
             "kept " + std::to_string(hub.keptBytes()) + " bytes for " + std::to_string(hub.keptAgents()) + " agents");
  return transcript;
}

}  // namespace
}  // namespace tessel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  FuzzedDataProvider input(data, size);
  const bool withToken = input.ConsumeBool();
  std::vector<size_t> pieces;
  for (int i = input.ConsumeIntegralInRange<int>(1, 4); i > 0; --i)
    pieces.push_back(input.ConsumeIntegralInRange<size_t>(1, 40));
  const std::string bytes = input.ConsumeRemainingBytesAsString();
  const std::string inPieces = serve(bytes, pieces, withToken);
  const std::string atOnce = serve(bytes, {}, withToken);
  FUZZ_CHECK(inPieces == atOnce, fuzz::shown(bytes) + "\nin pieces:\n" + inPieces + "\nat once:\n" + atOnce);
  return 0;
}
