// Status lines of HTTP replies as our callers see them: the code, a space and
// the reason phrase ("404 Not Found"). HTTP/1.x servers send a reason phrase,
// which is kept as sent (a custom "404 Gone Fishing" stays); HTTP/2 sends none,
// so the usual phrase for the code is filled in. Servers of ours take the same
// phrases for their replies.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// The usual reason phrase for a status code, or "" for a code without one.
std::string_view reasonPhrase(int code);

// The status line of a reply from its first header line as received
// ("HTTP/1.1 404 Not Found\r\n" or "HTTP/2 404 \r\n" give "404 Not Found").
// Empty when line is not a status line.
std::string statusFromLine(std::string_view line);

// "404 Not Found" for 404; just the digits for a code without a phrase.
std::string statusText(int code);

}  // namespace tessel
