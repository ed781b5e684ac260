// URL encoding and parsing over arbitrary bytes: the encoding is exact and reversible, and
// the parser only ever hands back pieces of the address it was given.
// needs: Common/URLUtils.cpp
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "URLUtils.h"

static int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static bool Contains(const std::string& aWhole, const std::string& aPart) {
  return aPart.empty() || aWhole.find(aPart) != std::string::npos;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string value = in.ConsumeRandomLengthString(512);
  const std::string encoded = URLEncode(value);
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (std::isalnum(static_cast<unsigned char>(c))) {
      decoded.push_back(c);
      continue;
    }
    FUZZ_CHECK(c == '%' && i + 2 < encoded.size() && Hex(encoded[i + 1]) >= 0 && Hex(encoded[i + 2]) >= 0);
    decoded.push_back(static_cast<char>(Hex(encoded[i + 1]) * 16 + Hex(encoded[i + 2])));
    i += 2;
  }
  FUZZ_CHECK(decoded == value);

  const std::string url = in.ConsumeRandomLengthString(512);
  std::string proto = "x", user = "x", pass = "x", host = "x", port = "x", path = in.ConsumeRandomLengthString(64);
  const std::string base = path;
  ParseURL(url, proto, user, pass, host, port, path);
  if (url.empty()) {
    FUZZ_CHECK(proto.empty() && user.empty() && pass.empty() && host.empty() && port.empty() && path.empty());
    return 0;
  }
  const bool relative = url.rfind("./", 0) == 0 || url.rfind("../", 0) == 0;
  if (relative) {
    FUZZ_CHECK(proto.empty() && user.empty() && pass.empty() && host.empty() && port.empty());
    // The base's folder (or "/") followed by the rest of the address.
    std::string rest = url.substr(url[1] == '/' ? 2 : 3);
    while (url[1] != '/' && rest.rfind("../", 0) == 0) rest.erase(0, 3);
    FUZZ_CHECK(path.size() > rest.size() && path.compare(path.size() - rest.size(), rest.size(), rest) == 0);
    FUZZ_CHECK(path[path.size() - rest.size() - 1] == '/');
    return 0;
  }
  FUZZ_CHECK(Contains(url, user) && Contains(url, pass) && Contains(url, host) && Contains(url, port));
  // The path is the address's own tail, query included.
  FUZZ_CHECK(path.size() <= url.size() && url.compare(url.size() - path.size(), path.size(), path) == 0);
  for (char c : proto) FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
  return 0;
}
