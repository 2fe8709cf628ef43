// A URL split into its parts by the generic syntax of RFC 3986 (scheme,
// authority, path, query, fragment), keeping the text of every part as it was
// given so that the URL can be written back without changing what we do not
// mean to change. Hub URLs and download URLs are vetted and rewritten with it.
//
// parseURL refuses control bytes, malformed percent escapes, a bad scheme or
// port, and characters that cannot appear in a host or user information; the
// error texts never contain the whole URL. Values are plain copies and safe to
// use from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tessel {

struct urlParts {
  std::string Scheme;         // as given, without ":"; empty for a relative reference
  bool HasAuthority = false;  // "//" followed
  bool HasUserInfo = false;
  std::string UserInfo;  // as given, without "@"
  std::string Host;      // as given, the brackets of an IP literal included
  bool HasPort = false;
  std::string Port;     // digits, possibly empty ("host:")
  std::string Path;     // percent-decoded
  std::string RawPath;  // as given; ignored by toString once Path changes
  bool HasQuery = false;
  std::string Query;     // as given, without "?"
  std::string Fragment;  // as given, without "#"

  // The host without the brackets of an IP literal, percent-decoded and
  // trimmed of surrounding white space.
  std::string hostname() const;
  // The URL written back: the scheme in lower case; user information, host,
  // port, query and fragment as given ("?" kept even with an empty query); the
  // path as given while it is unchanged and well formed, otherwise escaped.
  // Spaces, double quotes and apostrophes are percent-encoded wherever they
  // stood (escapeQuotesAndSpaces), so the URL is redactable as a whole.
  std::string toString() const;
};

Result<urlParts> parseURL(std::string_view raw);

// text with every space, double quote and apostrophe percent-encoded ("%20",
// "%22", "%27"). The log's URL redaction ends a URL at these characters, so a
// URL that kept one would show its remainder (a password, a query) in the log.
std::string escapeQuotesAndSpaces(std::string_view text);

}  // namespace tessel
