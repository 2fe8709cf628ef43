// A test against the scripted HTTPS test hub on 127.0.0.1, with a client of
// the agent's own that trusts the hub's authority: the set-up shared by the
// tests of the hub exchanges (claims, reports, update-status reports).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>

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

// The hub alone: for tests whose code under test makes its own clients.
class HubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(initHTTP()); }

  void SetUp() override {
    Result<std::unique_ptr<TestHub>> started = TestHub::start();
    ASSERT_TRUE(started) << started.error().message();
    hub = std::move(*started);
  }

  std::unique_ptr<TestHub> hub;
};

// The hub and a client with a 10-second limit, made as the agent makes its
// main client, with the hub's CA file.
class HubClientTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (HasFatalFailure()) return;
    Result<std::shared_ptr<HTTPClient>> made = newHTTPClient(std::chrono::seconds(10), hub->caCertFile());
    ASSERT_TRUE(made) << made.error().message();
    client = *made;
  }

  std::shared_ptr<HTTPClient> client;
};

}  // namespace tessel::testing
