/*
 * Makes throwaway certificates through the hub's own certificate code and keeps one lazily made
 * set for the whole process.
 */
#include "support/test_certs.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tessel::testing {

Result<TestCertificates> makeTestCertificates(std::string_view caName) {
  return devhub::makeHubCertificates(caName, std::chrono::hours(24 * 30));
}

const TestCertificates& sharedTestCertificates() {
  // A second thread calling during the first use waits here until the lambda has returned.
  static const TestCertificates certs = [] {
    Result<TestCertificates> made = makeTestCertificates("Tessel Test CA");
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().message().c_str());
      std::abort();
    }
    return std::move(*made);
  }();
  return certs;
}

}  // namespace tessel::testing
