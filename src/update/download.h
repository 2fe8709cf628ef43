// The download of an update file. It streams: the body goes to disk as it
// arrives, so memory use does not grow with the size of the update. The
// digest of the file on disk is base/file_digest.h's.
//
// Whoever controls the hub's replies chooses what the body holds and how long
// it is, so the download is bounded: it never writes more than a given number
// of bytes, never eats into the reserve of the file system it writes to, and
// ends at once when the agent is stopping.
//
// No state. The functions may run on any thread, with the client shared
// safely (hub/http_client.h); two downloads to the same destination at once
// would share its ".part" file, so callers do not do that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hub/http_client.h"

namespace tessel {

// The size of a file system and the bytes an unprivileged writer may still
// use there.
struct fileSystemSpace {
  uint64_t size = 0;
  uint64_t free = 0;
};

// statvfs(2) of the file system holding path: size = f_blocks * f_frsize,
// free = f_bavail * f_frsize. Fails "statvfs PATH: <system error>".
Result<fileSystemSpace> fileSystemSpaceOf(const std::string& path);

// The bytes of a file system of the given size that a download leaves free:
// a tenth of it, but never more than kMaxReservedBytes.
inline constexpr uint64_t kMaxReservedBytes = uint64_t{512} << 20;
uint64_t reservedBytes(uint64_t fileSystemSize);

// The slowest a download may be: fewer bytes than this per second, counted
// over each stretch of kLowSpeedWindow, abandons it with "download slower
// than 1024 bytes/s for 60 s". A hub, or anything on the way, that trickles
// the file would otherwise hold the heartbeat for the client's whole time
// limit.
inline constexpr uint64_t kMinDownloadBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kLowSpeedWindow{60};

// The error of a download ended because the agent is stopping:
// "download stopped: the agent is stopping".
extern const Sentinel errDownloadStopped;

// The bounds of one download.
struct downloadLimits {
  // The most the file may hold; at least 1.
  int64_t maxBytes = int64_t{256} << 20;
  // The file system query; asked before the first byte and for every piece
  // written. Tests put in their own.
  std::function<Result<fileSystemSpace>(const std::string& path)> space = fileSystemSpaceOf;
  // True once the agent is stopping; asked about once a second and with every
  // piece while the transfer runs. Unset: never.
  std::function<bool()> stopping;
  // What redirects may lead to (hub/http_client.h); unset: the client's rules.
  std::optional<httpClientOptions> redirectRules;
  // The clock that times the speed floor; unset: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // The addresses the transfer may connect to (hub/connect_address.h);
  // unset: any.
  std::optional<connectRules> connectTo;
};

// GETs downloadURL through client, without headers of our own (no bearer
// token), following up to kMaxRedirects redirects within the client's time
// limit for the whole transfer. Only a 2xx reply is taken: its body is written
// to destPath + ".part" (created or truncated, mode 666 before the umask,
// never through a symbolic link), which is then renamed over destPath.
//
// The limits are checked before the first byte is written (the length the
// reply declares, and the free space) and again before each piece is written
// (the bytes so far, and the free space then). A download that would pass
// limits.maxBytes fails "update larger than N bytes" (N = maxBytes); one that
// would leave less than reservedBytes free in the file system of destPath's
// directory fails "not enough free space in DIR". A failed file system query
// fails with its own error.
//
// Errors, with what is left on disk:
//   - no reply: the client's error unchanged; the part file, if begun, is gone;
//   - the limits above, the speed floor, or errDownloadStopped: the part
//     file, if begun, is gone;
//   - a status outside 200..299: "unexpected HTTP status 404 Not Found" (the
//     status line); no file was created;
//   - the part file cannot be opened: "open PART: cause"; nothing was created;
//   - writing, closing or renaming it fails: "write PART: cause",
//     "close PART: cause", "rename PART DEST: cause"; the part file is gone.
Error downloadFile(HTTPClient& client, std::string_view downloadURL, const std::string& destPath,
                   const downloadLimits& limits = {});

}  // namespace tessel
