// The cleaning of client texts (map names, player lists) for the HTML and XML status files,
// over arbitrary bytes: what comes out keeps the page and the document readable whatever a
// client reported. glibc's iconv stands as an independent judge of well-formed UTF-8.
// needs: QZ_NetServerStatus.cpp
#include <iconv.h>

#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "QZ_NetServer.h"

static bool WellFormedUTF8(const std::string& s) {
  static iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string in = s;
  std::string out(4 * s.size() + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  return iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0;
}

static bool IsSubsequence(const std::string& part, const std::string& whole) {
  size_t at = 0;
  for (char c : part) {
    at = whole.find(c, at);
    if (at == std::string::npos) return false;
    ++at;
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string clean = CleanString(text);
  FUZZ_CHECK(IsSubsequence(clean, text));
  for (unsigned char c : clean) FUZZ_CHECK(((c >= 32 && c <= 126) || c >= 160) && c != '&' && c != '<');
  FUZZ_CHECK(CleanString(clean) == clean);

  const std::string utf8 = ValidUTF8Only(text);
  FUZZ_CHECK(IsSubsequence(utf8, text));
  FUZZ_CHECK(WellFormedUTF8(utf8));
  FUZZ_CHECK(ValidUTF8Only(utf8) == utf8);
  if (WellFormedUTF8(text)) FUZZ_CHECK(utf8 == text);

  const std::string xml = CleanXMLString(text);
  FUZZ_CHECK(WellFormedUTF8(xml));
  FUZZ_CHECK(xml.find("]]>") == std::string::npos);
  FUZZ_CHECK(xml.find("\xEF\xBF\xBE") == std::string::npos && xml.find("\xEF\xBF\xBF") == std::string::npos);
  for (unsigned char c : xml) FUZZ_CHECK(c >= 32 && c != 127 && c != '&' && c != '<');
  return 0;
}
