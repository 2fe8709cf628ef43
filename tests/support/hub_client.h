// A test hub and a client that trusts its authority: how the tests of the
// agent's own requests begin. Header-only, for the binaries that link the
// HTTP client.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "base/error.h"
#include "hub/http_client.h"
#include "support/test_hub.h"

namespace tessel::testing {

struct HubAndClient {
  std::unique_ptr<TestHub> hub;
  std::shared_ptr<HTTPClient> client;
};

// Starts a hub with options and makes a client with the given time limit
// for it; the error of either.
inline Result<HubAndClient> startHubWithClient(std::chrono::milliseconds timeout, TestHub::Options options = {}) {
  Result<std::unique_ptr<TestHub>> hub = TestHub::start(std::move(options));
  if (!hub) return hub.error();
  Result<std::shared_ptr<HTTPClient>> client = newHTTPClient(timeout, (*hub)->caCertFile());
  if (!client) return client.error();
  return HubAndClient{std::move(*hub), *client};
}

}  // namespace tessel::testing
