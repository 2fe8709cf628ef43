// The download of an update file. It streams: the body goes to disk as it
// arrives, so memory use does not grow with the size of the update. The
// digest of the file on disk is update/file_digest.h's.
//
// No state. The functions may run on any thread, with the client shared
// safely (hub/http_client.h); two downloads to the same destination at once
// would share its ".part" file, so callers do not do that.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "hub/http_client.h"

namespace tessel {

// GETs downloadURL through client, without headers of our own (no bearer
// token), following up to kMaxRedirects redirects within the client's time
// limit for the whole transfer. Only a 2xx reply is taken: its body is written
// to destPath + ".part" (created or truncated, mode 666 before the umask,
// never through a symbolic link), which is then renamed over destPath.
//
// Errors, with what is left on disk:
//   - no reply: the client's error unchanged; the part file, if begun, is gone;
//   - a status outside 200..299: "unexpected HTTP status 404 Not Found" (the
//     status line); no file was created;
//   - the part file cannot be opened: "open PART: cause"; nothing was created;
//   - writing, closing or renaming it fails: "write PART: cause",
//     "close PART: cause", "rename PART DEST: cause"; the part file is gone.
Error downloadFile(HTTPClient& client, std::string_view downloadURL, const std::string& destPath);

}  // namespace tessel
