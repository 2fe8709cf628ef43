// What parsing a hub reply costs when the hub is hostile. Each body is 1 MiB,
// the most of a reply the client keeps: one object of about 95 000 distinct
// members (the target is under 50 ms, parsed or refused), the worst a body
// can do within the parser's bounds (objects of the largest allowed member
// count, one after another in an array), nesting far past the depth bound,
// and a large array of numbers; then an ordinary heartbeat reply for scale.
// Prints the median and the slowest of several runs, in CPU time of the
// parsing thread (the machine may be shared) and in elapsed time, and whether
// the body was taken or refused. Each body is measured in a child process of
// its own, so that what the allocator kept from one body (a large block freed
// by the previous body raises glibc's mmap threshold) does not flatter the
// next. Measures only; nothing here passes or fails.
//
//   json_benchmark [runs]     (default 9)
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

constexpr size_t kBodyBytes = size_t{1} << 20;

// "k" and a fixed-width decimal number: distinct keys of equal length, so
// every comparison of two keys reads to their last bytes.
std::string key(size_t n, size_t width) {
  std::string digits = std::to_string(n);
  return "\"k" + std::string(width - std::min(width, digits.size()), '0') + digits + "\"";
}

std::string flatObject() {
  std::string body = "{";
  for (size_t n = 0; body.size() < kBodyBytes - 16; ++n) {
    if (n > 0) body += ',';
    body += key(n, 5) + ":1";
  }
  return body + "}";
}

std::string objectsAtTheMemberBound() {
  std::string body = "[";
  while (body.size() < kBodyBytes - 16 * 1024) {
    if (body.size() > 1) body += ',';
    body += '{';
    for (size_t n = 0; n < tessel::kJsonMaxMembers; ++n) {
      if (n > 0) body += ',';
      body += key(n, 4) + ":1";
    }
    body += '}';
  }
  return body + "]";
}

std::string deepNesting() { return std::string(kBodyBytes / 2, '[') + std::string(kBodyBytes / 2, ']'); }

std::string longArray() {
  std::string body = "[";
  while (body.size() < kBodyBytes - 4) body += "1,";
  return body + "1]";
}

const char* const kHeartbeatReply =
    R"({"status":"ok","agent_id":42,"received_at":"2025-03-01T12:00:05Z","update":{"available":true,)"
    R"("install_now":false,"latest_version":"1.5.0","download_url":"https://hub.example/dl/agent-1.5.0",)"
    R"("sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","signature":"c2lnbmF0dXJl",)"
    R"("channel":"stable","mandatory":false},"config":{"check_interval_seconds":10,"metrics_interval_seconds":60,)"
    R"("services_to_monitor":["nginx","postgres"],"message":"all good","features_enabled":{"remote_update":true},)"
    R"("update_policy":{"channel":"stable","target_version":"1.5.0","mandatory":false}}})";

double threadCPUms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void measureHere(const char* name, const std::string& body, int runs) {
  std::vector<double> cpu;
  std::vector<double> wall;
  bool taken = false;
  for (int i = 0; i < runs; ++i) {
    const double cpuStart = threadCPUms();
    const auto start = std::chrono::steady_clock::now();
    tessel::Result<tessel::OrderedJson> parsed = tessel::parseJSON(body, tessel::JsonDocument::kFirstValue);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(threadCPUms() - cpuStart);
    taken = static_cast<bool>(parsed);
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  std::printf("%-30s %8zu bytes  cpu median %9.3f ms, slowest %9.3f ms  elapsed median %9.3f ms  %s\n", name,
              body.size(), cpu[cpu.size() / 2], cpu.back(), wall[wall.size() / 2], taken ? "parsed" : "refused");
}

template <class MakeBody>
void measure(const char* name, MakeBody makeBody, int runs) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    measureHere(name, makeBody(), runs);
    std::fflush(stdout);
    _exit(0);
  }
  if (child > 0) waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  measure("one object, distinct members", flatObject, runs);
  measure("objects at the member bound", objectsAtTheMemberBound, runs);
  measure("nesting past the depth bound", deepNesting, runs);
  measure("array of numbers", longArray, runs);
  measure("heartbeat reply", [] { return std::string(kHeartbeatReply); }, runs * 100);
  return 0;
}
