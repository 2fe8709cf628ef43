/*
 * Runs a devhub server whose handler records each request and then picks the scripted answer for
 * its path. Connection threads write the requests and protocol offers while test threads read
 * copies of them, all under mu_, and changed_ wakes those waiting for a request count. Scripts can
 * change while the server runs; a change applies from the next request that looks its path up.
 */
#include "support/test_hub.h"

#include <algorithm>

namespace tessel::testing {

Result<std::unique_ptr<TestHub>> TestHub::start(Options options) {
  std::unique_ptr<TestHub> hub(new TestHub());
  hub->options_ = std::move(options);
  devhub::HubServer::Options server;
  if (hub->options_.scheme == Scheme::kHttps) {
    const TestCertificates& certs = hub->options_.certificates ? *hub->options_.certificates : sharedTestCertificates();
    hub->caCertFile_ = hub->dir_.write("ca.pem", certs.CACert);
    server.tls = {certs.ServerCert, certs.ServerKey};
  }
  server.address = hub->options_.address;
  // The callbacks keep this plain pointer. It stays valid because the hub lives on the heap, so
  // returning the unique_ptr does not move it.
  TestHub* self = hub.get();
  server.handler = [self](const HubRequest& request) {
    {
      // Recorded before the reply is chosen, so a request is visible while its delayed reply still
      // waits. The lock must end with this block, as replyFor takes mu_ again.
      std::lock_guard<std::mutex> lock(self->mu_);
      self->requests_.push_back(request);
    }
    self->changed_.notify_all();
    return self->replyFor(request);
  };
  server.protocolsOffered = [self](std::vector<std::string> offered) {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->offers_.push_back(std::move(offered));
  };
  Result<std::unique_ptr<devhub::HubServer>> started = devhub::HubServer::start(std::move(server));
  if (!started) return wrap("test hub", started.error());
  hub->server_ = std::move(*started);
  hub->port_ = hub->server_->port();
  return hub;
}

// The server has to stop first: mu_ and the scripts are declared after server_, so they would be
// destroyed while its threads still used them.
TestHub::~TestHub() { stop(); }

void TestHub::stop() {
  if (server_) server_->stop();
  changed_.notify_all();
}

std::string TestHub::url(std::string_view pathAndQuery, std::string_view host) const {
  std::string text = options_.scheme == Scheme::kHttps ? "https://" : "http://";
  text.append(host).append(":").append(std::to_string(port_));
  if (pathAndQuery.empty() || pathAndQuery.front() != '/') text.append("/");
  return text.append(pathAndQuery);
}

void TestHub::enqueue(const std::string& path, HubReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[path].queue.push_back(std::move(reply));
}

// Shares the handler slot with setHandler, so the later call for a path wins. The lambda returns a
// copy, which lets the reply serve repeatedly.
void TestHub::setDefault(const std::string& path, HubReply reply) {
  setHandler(path, [reply = std::move(reply)](const HubRequest&) { return reply; });
}

void TestHub::setHandler(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[path].handler = std::move(handler);
}

void TestHub::setFallback(HubReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(reply);
}

std::vector<HubRequest> TestHub::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<HubRequest> TestHub::requests(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<HubRequest> matching;
  for (const HubRequest& r : requests_) {
    if (r.Path == path) matching.push_back(r);
  }
  return matching;
}

// Counts from the hub's start, not from this call: with 2 requests recorded and count 3, one more
// ends the wait.
bool TestHub::waitForRequests(std::string_view path, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const HubRequest& r) { return r.Path == path; })) >= count;
  });
}

std::vector<std::vector<std::string>> TestHub::offeredProtocols() const {
  std::lock_guard<std::mutex> lock(mu_);
  return offers_;
}

HubReply TestHub::replyFor(const HubRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = scripts_.find(request.Path);
    if (it == scripts_.end()) return fallback_;
    if (!it->second.queue.empty()) {
      // Taken out under the lock, so two connections cannot get the same queued reply.
      HubReply reply = std::move(it->second.queue.front());
      it->second.queue.pop_front();
      return reply;
    }
    if (!it->second.handler) return fallback_;
    // Copied so that it runs unlocked and may even replace itself through setHandler.
    handler = it->second.handler;
  }
  return handler(request);
}

}  // namespace tessel::testing
