// The room game description from arbitrary text: loading never reads outside the text, the
// text form of a loaded description is the complete prefix of what was loaded, and loading
// that text form again gives the same description.
// needs: QZ_CommonClasses.cpp
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "QZ_CommonClasses.h"

static bool Same(const TMPGameInfo& a, const TMPGameInfo& b) {
  return a.GameState == b.GameState && a.PlayerCount == b.PlayerCount && a.Players == b.Players && a.Map == b.Map &&
         std::memcmp(&a.GameTime, &b.GameTime, sizeof(double)) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TMPGameInfo g;
  g.LoadFromText(text);
  const std::string form = g.GetAsText();
  FUZZ_CHECK(form.size() == 14 + g.Players.size() + g.Map.size());
  // A complete text form comes back byte for byte; what follows it is ignored.
  if (size >= 4) {
    const size_t p = static_cast<uint8_t>(text[2]) | static_cast<uint8_t>(text[3]) << 8;
    if (size >= 6 + p) {
      const size_t m = static_cast<uint8_t>(text[4 + p]) | static_cast<uint8_t>(text[5 + p]) << 8;
      if (size >= 14 + p + m) FUZZ_CHECK(form == text.substr(0, 14 + p + m));
    }
  }
  TMPGameInfo again;
  again.LoadFromText(form);
  FUZZ_CHECK(Same(g, again));
  FUZZ_CHECK(again.GetAsText() == form);
  const std::string t = g.GetFormattedTime();
  FUZZ_CHECK(t.empty() || (t.size() == 8 && t[2] == ':' && t[5] == ':'));
  FUZZ_CHECK(g.GetAsHTML() == g.Map + "<BR>" + t + "<BR>" + g.Players);
  return 0;
}
