#include "config/url.h"

#include "base/format.h"
#include "base/text.h"

namespace tessel {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return c != '\0' && std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
// Characters a path may hold without escaping, "/" included.
bool isPathChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }

// True when text[at] is "%" followed by two hex digits.
bool isEscapeAt(std::string_view text, size_t at) {
  return at + 2 < text.size() && isHex(text[at + 1]) && isHex(text[at + 2]);
}

Error escapeError(std::string_view text, size_t at) {
  return newError("invalid URL escape " + quote(text.substr(at, 3)));
}

// Percent-decodes text; a "%" without two hex digits is an error.
Result<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (!isEscapeAt(text, i)) return escapeError(text, i);
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

// Checks that every byte of text is allowed by ok or starts a valid escape.
// Bytes outside ASCII are let through when allowNonASCII is set.
Error checkChars(std::string_view text, bool (*ok)(char), bool allowNonASCII, std::string_view what) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (!isEscapeAt(text, i)) return escapeError(text, i);
      i += 2;
      continue;
    }
    if (ok(c) || (allowNonASCII && static_cast<unsigned char>(c) >= 0x80)) continue;
    return newError("invalid character " + quote(text.substr(i, 1)) + " in " + std::string(what));
  }
  return Error();
}

bool isUserInfoChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }
bool isRegNameChar(char c) { return isUnreserved(c) || isSubDelim(c); }
bool isIPLiteralChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }
bool isAnyChar(char) { return true; }

Error checkPort(std::string_view port) {
  for (char c : port) {
    if (!isDigit(c)) return newError("invalid port " + quote(":" + std::string(port)) + " after host");
  }
  return Error();
}

Error parseAuthority(std::string_view authority, urlParts& url) {
  url.HasAuthority = true;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.HasUserInfo = true;
    url.UserInfo = std::string(authority.substr(0, at));
    // User information may hold a password: the error shows none of it.
    if (checkChars(url.UserInfo, isUserInfoChar, /*allowNonASCII=*/false, "user information")) {
      return newError("invalid userinfo");
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return newError("missing ']' in host");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return newError("invalid port " + quote(after) + " after host");
      url.HasPort = true;
      url.Port = std::string(after.substr(1));
    }
    if (Error err = checkChars(host.substr(1, host.size() - 2), isIPLiteralChar, false, "host name"); err) return err;
  } else {
    if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      url.HasPort = true;
      url.Port = std::string(authority.substr(colon + 1));
    }
    // Internationalised names arrive as UTF-8; the HTTP client converts them.
    if (Error err = checkChars(host, isRegNameChar, /*allowNonASCII=*/true, "host name"); err) return err;
  }
  if (url.HasPort) {
    if (Error err = checkPort(url.Port); err) return err;
  }
  url.Host = std::string(host);
  return Error();
}

std::string escapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    bool keep = isUnreserved(c) || c == '/' || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
                c == '=' || c == '@';
    if (keep) {
      out += c;
    } else {
      unsigned char b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace

Result<urlParts> parseURL(std::string_view raw) {
  for (char c : raw) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return newError("invalid control character in URL");
  }
  urlParts url;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return newError("missing protocol scheme");
      url.Scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.Fragment = std::string(rest.substr(hash + 1));
    if (Error err = checkChars(url.Fragment, isAnyChar, true, "fragment"); err) return err;
    rest = rest.substr(0, hash);
  }
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    url.HasQuery = true;
    url.Query = std::string(rest.substr(question + 1));
    if (Error err = checkChars(url.Query, isAnyChar, true, "query"); err) return err;
    rest = rest.substr(0, question);
  }

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (Error err = parseAuthority(rest.substr(0, slash), url); err) return err;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (url.Scheme.empty()) {
    // "a:b/c" would read as the scheme "a"; a relative reference cannot start so.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return newError("first path segment in URL cannot contain colon");
    }
  }

  url.RawPath = std::string(rest);
  Result<std::string> path = unescape(rest);
  if (!path) return path.error();
  url.Path = std::move(*path);
  return url;
}

std::string urlParts::hostname() const {
  std::string_view host = Host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  Result<std::string> decoded = unescape(host);
  return std::string(trimSpace(decoded ? *decoded : std::string(host)));
}

std::string urlParts::toString() const {
  std::string out;
  if (!Scheme.empty()) out += toLowerASCII(Scheme) + ":";
  if (HasAuthority) {
    out += "//";
    if (HasUserInfo) out += UserInfo + "@";
    out += Host;
    if (HasPort) out += ":" + Port;
  }
  std::string path;
  Result<std::string> decodedRaw = unescape(RawPath);
  bool rawIsClean = !checkChars(RawPath, isPathChar, false, "path");
  if (decodedRaw && *decodedRaw == Path && rawIsClean) {
    path = RawPath;
  } else {
    path = escapePath(Path);
  }
  // With an authority the path must be empty or absolute, or it would run into the host.
  if (HasAuthority && !path.empty() && path.front() != '/') out += '/';
  // Without one, a path beginning "//" would read back as an authority: its
  // second slash is escaped, which decodes to the same path.
  if (!HasAuthority && path.starts_with("//")) path.replace(1, 1, "%2F");
  // Without a scheme either, a colon in the first segment would read back as
  // the end of a scheme.
  if (!HasAuthority && Scheme.empty()) {
    for (size_t i = 0; i < path.size() && path[i] != '/'; ++i) {
      if (path[i] == ':') path.replace(i, 1, "%3A");
    }
  }
  out += path;
  if (HasQuery) out += "?" + Query;
  // An empty fragment is never sent anywhere; it is not written back.
  if (!Fragment.empty()) out += "#" + Fragment;
  return escapeQuotesAndSpaces(out);
}

std::string escapeQuotesAndSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case ' ':
        out += "%20";
        break;
      case '"':
        out += "%22";
        break;
      case '\'':
        out += "%27";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tessel
