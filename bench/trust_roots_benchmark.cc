// What looking roots up in the system's bundle costs: one reading of the
// bundle (the first lookup of a process, and again whenever the file
// changes), a lookup of a subject the bundle lacks and of one it has once the
// bundle is indexed, and for comparison a parse of the whole bundle; and the
// private memory that reading the bundle leaves behind, against a parse.
//
//   trust_roots_benchmark [bundle]     (default: the HTTP library's bundle)
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "hub/trust_roots.h"
#include "proc_field.h"
#include "support/temp_dir.h"

namespace {

using tessel::loadTrustRoots;
using tessel::SystemRoots;
using tessel::TrustRoots;

// The median of rounds runs of f, in milliseconds.
double medianMs(int rounds, const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

long rssAnonKiB() { return tessel::bench::procField("/proc/self/status", "RssAnon"); }

// Looks name up in roots the way a chain verification does; true when found.
bool lookUp(const TrustRoots& roots, const X509_NAME* name) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_OBJECT* obj = X509_OBJECT_new();
  bool found = ctx != nullptr && obj != nullptr && X509_STORE_CTX_init(ctx, roots.store(), nullptr, nullptr) == 1 &&
               X509_STORE_CTX_get_by_subject(ctx, X509_LU_X509, name, obj) == 1;
  X509_OBJECT_free(obj);
  X509_STORE_CTX_free(ctx);
  ERR_clear_error();
  return found;
}

std::shared_ptr<const TrustRoots> bundleOnly(const std::string& bundle) {
  auto roots = loadTrustRoots("", SystemRoots{"", bundle});
  if (!roots) {
    std::fprintf(stderr, "%s\n", roots.error().message().c_str());
    std::exit(1);
  }
  return *roots;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string system = argc > 1 ? argv[1] : tessel::systemRoots().bundle;
  tessel::testing::ScopedTempDir dir;
  const std::string bundle = dir.write("bundle.pem", tessel::testing::readWholeFile(system));

  // A name in no bundle stands for what the bundle lacks.
  X509_NAME* absent = X509_NAME_new();
  X509_NAME_add_entry_by_txt(absent, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("No Such CA"), -1, -1,
                             0);

  // Memory first, while the process has parsed nothing yet.
  const long before = rssAnonKiB();
  auto indexed = bundleOnly(bundle);
  lookUp(*indexed, absent);
  const long afterIndex = rssAnonKiB();
  X509_STORE* whole = X509_STORE_new();
  if (X509_STORE_load_file(whole, bundle.c_str()) != 1) {
    std::fprintf(stderr, "cannot parse %s\n", system.c_str());
    return 1;
  }
  const long afterParse = rssAnonKiB();

  // The subject of the bundle's last certificate: the worst place for an
  // appended authority.
  STACK_OF(X509)* certs = X509_STORE_get1_all_certs(whole);
  const int count = sk_X509_num(certs);
  X509_NAME* present = X509_NAME_dup(X509_get_subject_name(sk_X509_value(certs, count - 1)));
  X509_STORE_free(whole);

  struct stat st;
  ::stat(bundle.c_str(), &st);
  std::printf("bundle: %s, %lld bytes, %d certificates\n", system.c_str(), static_cast<long long>(st.st_size), count);

  std::printf(
      "RssAnon grown by the first lookup, which reads the bundle: %ld KiB; by a parse of the whole bundle: %ld KiB\n",
      afterIndex - before, afterParse - afterIndex);

  constexpr int kRounds = 21;
  int touched = 0;
  double scan = medianMs(kRounds, [&] {
    // A new modification time makes the next lookup read the bundle again.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000 + ++touched, 0}};
    ::utimensat(AT_FDCWD, bundle.c_str(), times, 0);
    lookUp(*bundleOnly(bundle), absent);
  });
  std::printf("first lookup, reading the bundle: %.3f ms (median of %d)\n", scan, kRounds);

  auto roots = bundleOnly(bundle);
  lookUp(*roots, absent);
  double miss = medianMs(1001, [&] { lookUp(*roots, absent); });
  std::printf("lookup of a subject the bundle lacks, bundle read: %.4f ms\n", miss);
  bool found = false;
  double hit = medianMs(1001, [&] { found = lookUp(*bundleOnly(bundle), present); });
  std::printf("first lookup of its last certificate's subject in a new set: %.4f ms (%s)\n", hit,
              found ? "found" : "NOT FOUND");

  int everyOne = 0;
  for (int i = 0; i < count; ++i)
    everyOne += lookUp(*bundleOnly(bundle), X509_get_subject_name(sk_X509_value(certs, i)));
  sk_X509_pop_free(certs, X509_free);
  std::printf("subjects found by lookup: %d of the %d the library parses\n", everyOne, count);

  double parse = medianMs(kRounds, [&] {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_load_file(store, bundle.c_str());
    X509_STORE_free(store);
  });
  std::printf("for comparison, parsing the whole bundle: %.3f ms\n", parse);
  X509_NAME_free(present);
  X509_NAME_free(absent);
  return found && everyOne == count ? 0 : 1;
}
