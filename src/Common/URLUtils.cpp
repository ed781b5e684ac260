#include "URLUtils.h"

#include <algorithm>

namespace {

TCharSet MakeSchemeChars() {
  TCharSet set;
  for (unsigned char c : std::string("+-.0123456789abcdefghijklmnopqrstuvwxyz")) set.set(c);
  return set;
}

bool IsAlphaNum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string LowerCase(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return S;
}

bool StartsWithNoCase(const std::string& S, const std::string& aLowerPrefix) {
  return S.size() >= aLowerPrefix.size() && LowerCase(S.substr(0, aLowerPrefix.size())) == aLowerPrefix;
}

// The base up to and including its last "/", or "/" when it holds none.
std::string BaseDirectory(const std::string& aBase) {
  const size_t slash = aBase.rfind('/');
  return slash == std::string::npos ? std::string("/") : aBase.substr(0, slash + 1);
}

}  // namespace

const TCharSet URIProtocolSchemeAllowedChars = MakeSchemeChars();

std::string URLEncode(const std::string& S) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(S.size() * 3);
  for (unsigned char c : S) {
    if (IsAlphaNum(c)) {
      result += static_cast<char>(c);
    } else {
      result += '%';
      result += HEX[c >> 4];
      result += HEX[c & 15];
    }
  }
  return result;
}

int32_t PosN(const std::string& S, const std::string& T, int32_t Count) {
  const int32_t length = static_cast<int32_t>(T.size());
  if (Count > 0) {
    // A missing occurrence reports past the end; the sum wraps rather than overflows.
    if (S.empty()) return static_cast<int32_t>(int64_t{length} + Count);
    int32_t found = 0;
    size_t from = 0;
    while (found < Count) {
      const size_t at = T.find(S, from);
      if (at == std::string::npos) return static_cast<int32_t>(int64_t{length} + (Count - found));
      if (++found == Count) return static_cast<int32_t>(at) + 1;
      from = at + 1;
    }
  }
  if (Count == 0 || S.empty()) return 0;
  // Counting from the end, each start position once, so overlapping occurrences count too.
  int32_t found = 0;
  size_t from = std::string::npos;
  while (true) {
    const size_t at = T.rfind(S, from);
    if (at == std::string::npos) return 0;
    if (++found == -static_cast<int64_t>(Count)) return static_cast<int32_t>(at) + 1;
    if (at == 0) return 0;
    from = at - 1;
  }
}

void ParseURL(const std::string& URL, std::string& Proto, std::string& User, std::string& Pass,
              std::string& Host, std::string& Port, std::string& Path) {
  // 1. The incoming path is only a base for relative addresses; nothing stale comes back.
  const std::string base = Path;
  Proto.clear();
  User.clear();
  Pass.clear();
  Host.clear();
  Port.clear();
  Path.clear();
  if (URL.empty()) return;

  // 2. "./x" against the base's directory.
  if (URL.compare(0, 2, "./") == 0) {
    Path = BaseDirectory(base) + URL.substr(2);
    return;
  }

  // 3. "../x": one level up per "../", never above the root.
  if (URL.compare(0, 3, "../") == 0) {
    std::string directory = BaseDirectory(base);
    std::string rest = URL.substr(3);
    while (true) {
      directory.pop_back();
      const size_t slash = directory.rfind('/');
      directory = slash == std::string::npos ? std::string("/") : directory.substr(0, slash + 1);
      if (rest.compare(0, 3, "../") != 0) break;
      rest.erase(0, 3);
    }
    Path = directory + rest;
    return;
  }

  // 4. A scheme counts only before "://" and only when every character may stand in one.
  size_t authorityStart = 0;
  bool haveAuthority = false;
  const size_t separator = URL.find("://");
  if (separator != std::string::npos) {
    const std::string scheme = LowerCase(URL.substr(0, separator));
    const bool allowed = std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
      return URIProtocolSchemeAllowedChars.test(c);
    });
    if (allowed) {
      Proto = scheme;
      authorityStart = separator + 3;
      haveAuthority = true;
    } else {
      Proto = "http";
    }
  }

  // 5. No usable "://".
  if (!haveAuthority) {
    if (URL[0] == '/') {
      Proto = "http";
      if (URL.size() > 1 && URL[1] != '/') {
        Path = URL;
        return;
      }
      authorityStart = 1;
    } else if (StartsWithNoCase(URL, "http:")) {
      Proto = "http";
      if (URL.size() > 6 && URL[6] != '/') {
        Path = URL.substr(5);
        return;
      }
      authorityStart = 6;
    } else if (StartsWithNoCase(URL, "mailto:")) {
      Proto = "mailto";
      authorityStart = URL.find(':') + 1;
    }
  }

  // 6. The path begins at the first "/" or "?" after the authority's start.
  std::string authority = URL.substr(std::min(authorityStart, URL.size()));
  const size_t pathStart = authority.find_first_of("/?");
  if (pathStart != std::string::npos) {
    Path = authority.substr(pathStart);
    authority.resize(pathStart);
  }

  // 7. Only the last ":" can separate a port and only the last "@" the host, so a password
  // may hold "@" and an IPv6 literal its colons.
  const int32_t colon = PosN(":", authority, -1);
  const int32_t at = PosN("@", authority, -1);
  std::string userInfo;
  if (colon == 0 && at == 0) {
    Host = authority;
    return;
  }
  if (colon > at) {
    Port = authority.substr(colon);
    Host = authority.substr(at, colon - 1 - at);
    if (at == 0) return;
    userInfo = authority.substr(0, at - 1);
  } else {
    Host = authority.substr(at);
    userInfo = authority.substr(0, at - 1);
  }

  // 8. User information: the user before the first ":", the password after it.
  const size_t userEnd = userInfo.find(':');
  if (userEnd == std::string::npos) {
    User = userInfo;
  } else {
    User = userInfo.substr(0, userEnd);
    Pass = userInfo.substr(userEnd + 1);
  }
}
