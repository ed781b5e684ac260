// The HTML and XML status files, rewritten whole on every change of the rooms.
#include "Platform/Exceptions.h"
#include "Platform/TextFile.h"
#include "QZ_NetServer.h"

std::string CleanString(const std::string& aStr) {
  std::string result;
  result.reserve(aStr.size());
  for (unsigned char c : aStr) {
    const bool printable = (c >= 32 && c <= 126) || c >= 160;
    if (printable && c != '&' && c != '<') result += static_cast<char>(c);
  }
  return result;
}

std::string ValidUTF8Only(const std::string& aStr) {
  std::string result;
  result.reserve(aStr.size());
  const size_t n = aStr.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(aStr[i]);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (c < 0x80) length = 1;
    else if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c == 0xE0) length = 3, low = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) length = 3;
    else if (c == 0xED) length = 3, high = 0x9F;  // no surrogates
    else if (c >= 0xEE && c <= 0xEF) length = 3;
    else if (c == 0xF0) length = 4, low = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) length = 4;
    else if (c == 0xF4) length = 4, high = 0x8F;  // nothing above U+10FFFF
    bool valid = length > 0 && i + length <= n;
    for (size_t k = 1; valid && k < length; ++k) {
      const unsigned char b = static_cast<unsigned char>(aStr[i + k]);
      valid = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    }
    if (valid) {
      result.append(aStr, i, length);
      i += length;
    } else {
      ++i;  // the lead byte goes; what follows is looked at afresh
    }
  }
  return result;
}

std::string CleanXMLString(const std::string& aStr) {
  const std::string valid = ValidUTF8Only(CleanString(aStr));
  std::string result;
  result.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    // U+FFFE and U+FFFF are well-formed UTF-8 but no XML characters.
    if (valid.compare(i, 2, "\xEF\xBF") == 0 && i + 2 < valid.size() &&
        (valid[i + 2] == '\xBE' || valid[i + 2] == '\xBF')) {
      i += 2;
      continue;
    }
    // Character data must not hold "]]>"; checked on what is kept, so that dropped bytes
    // cannot join one either.
    const size_t n = result.size();
    if (valid[i] == '>' && n >= 2 && result[n - 1] == ']' && result[n - 2] == ']') continue;
    result += valid[i];
  }
  return result;
}

std::string AddThousandSeparator(const std::string& S, char Chr) {
  std::string result = S;
  for (int64_t i = static_cast<int64_t>(S.size()) - 2; i > 1; i -= 3)
    result.insert(static_cast<size_t>(i - 1), 1, Chr);
  return result;
}

std::string XMLStatusPath(const std::string& aHTMLPath) {
  const size_t last = aHTMLPath.find_last_of("./\\");
  if (last != std::string::npos && aHTMLPath[last] == '.') return aHTMLPath.substr(0, last) + ".xml";
  return aHTMLPath + ".xml";
}

std::string StatusFailingText(const std::string& aPath, const std::string& aReason) {
  return "Error: Status file " + aPath + " cannot be written (" + aReason + ")";
}

void WriteWholeFile(const std::string& aPath, const std::string& aText) {
  // Readers poll these files (a web server serves them), so they must never find one cut;
  // durability does not matter, as the next change rewrites them anyway, and a flush to the
  // disk here would stall every game on the main loop. Where no whole copy can be put in place
  // (a full disk, a folder that refuses the move, a hard link or a mount to keep), the file is
  // written in place: a current file matters more than an uncut one.
  if (ReplaceByCopy(BoundedPath(aPath), aText, false, TReplaceMode::InPlaceWhenNoRoom)) return;
  TTextFile file = TTextFile::InPlace(BoundedPath(aPath));
  file.Overwrite(aText);
  file.Close();
}

namespace {
std::string StateText(TMPGameState aState) {
  // A state byte outside the four known states has no text; its cell stays empty.
  const auto index = static_cast<size_t>(aState);
  return index < GameStateText.size() ? GameStateText[index] : std::string();
}

std::string ReplaceAll(const std::string& S, char aFrom, const std::string& aTo) {
  std::string result;
  for (char c : S) {
    if (c == aFrom) result += aTo;
    else result += c;
  }
  return result;
}

std::string GetPlayersHTML(const TMPGameInfo& aInfo) { return ReplaceAll(CleanString(aInfo.Players), '|', ", "); }

std::string GetPlayersXML(const TMPGameInfo& aInfo) {
  std::string P = ReplaceAll(CleanXMLString(aInfo.Players), '|', "</player>\n      <player>");
  if (!P.empty()) P = "\n      <player>" + P + "</player>\n    ";
  return P;
}
}  // namespace

void TQZNetServer::StatusChanged() {
  // With the files switched off a change leaves nothing to write, now or later.
  if (FHTMLStatusFile.empty()) return;
  // A flood of changes (a member that sets its description a hundred times a second) would
  // otherwise rewrite both files for each one.
  if (FStatusWrite.Ask(FGetTickCount())) SaveHTMLStatus();
}

void TQZNetServer::SaveHTMLStatus() {
  if (FHTMLStatusFile.empty()) {
    FStatusWrite.Forget();
    return;
  }
  FStatusWrite.Done(FGetTickCount());

  std::string rows;
  std::string rooms;
  int32_t roomCount = 0;
  int32_t playerCount = 0;
  for (int32_t i = 0; i < FRoomCount; ++i) {
    if (GetRoomClientsCount(i) < 1) continue;
    const TMPGameInfo& info = *FRoomInfo[static_cast<size_t>(i)].GameInfo;
    const std::string id = std::to_string(i);
    const std::string state = StateText(info.GameState);
    const std::string count = std::to_string(info.PlayerCount);
    const std::string time = info.GetFormattedTime();
    rows += "<TR><TD>" + id + "</TD><TD>" + CleanString(state) + "</TD><TD>" + count + "</TD><TD>" +
            CleanString(info.Map) + "&nbsp;</TD><TD>" + CleanString(time) + "&nbsp;</TD><TD>" +
            GetPlayersHTML(info) + "</TD></TR>\n";
    rooms += "  <room id=\"" + id + "\">\n" +
             "    <state>" + CleanXMLString(state) + "</state>\n" +
             "    <roomplayercount>" + count + "</roomplayercount>\n" +
             "    <map>" + CleanXMLString(info.Map) + "</map>\n" +
             "    <gametime>" + CleanXMLString(time) + "</gametime>\n" +
             "    <players>" + GetPlayersXML(info) + "</players>\n" +
             "  </room>\n";
    roomCount = CheckedAdd<int32_t>(roomCount, 1);
    playerCount = CheckedAdd<int32_t>(playerCount, info.PlayerCount);
  }

  const std::string html =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
      "<HTML>\n"
      "<HEAD>\n"
      "  <TITLE>Vesk Morvik Server Status</TITLE>\n"
      "  <meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">\n"
      "</HEAD>\n"
      "<BODY>\n"
      "<TABLE border=\"1\">\n"
      "<TR><TD><b>Room ID</b></TD><TD><b>State</b></TD><TD><b>Player Count</b></TD><TD><b>Map</b></TD>"
      "<TD><b>Game Time</b></TD><TD><b>Player Names</b></TD></TR>\n" +
      rows +
      "</TABLE>\n"
      "<p>Total sent: " + AddThousandSeparator(std::to_string(BytesTX), ',') + " bytes</p>\n" +
      "<p>Total received: " + AddThousandSeparator(std::to_string(BytesRX), ',') + " bytes</p>\n" +
      "</BODY>\n"
      "</HTML>";

  const std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
                          "<server>\n"
                          "  <roomcount>" + std::to_string(roomCount) + "</roomcount>\n" +
                          "  <playercount>" + std::to_string(playerCount) + "</playercount>\n" +
                          "  <bytessent>" + std::to_string(BytesTX) + "</bytessent>\n" +
                          "  <bytesreceived>" + std::to_string(BytesRX) + "</bytesreceived>\n" +
                          rooms + "</server>";

  std::string path = FHTMLStatusFile;
  try {
    WriteWholeFile(path, html);
    path = XMLStatusPath(FHTMLStatusFile);
    WriteWholeFile(path, xml);
  } catch (const EInOutError& E) {
    // The pages are a view for the visitors of a web page; no failure to write them may stop
    // the games. They are written again once the cause is gone (space freed, the folder made,
    // the name corrected), whether or not the rooms change meanwhile.
    FStatusWrite.Retry(FGetTickCount());
    if (FStatusFailing) return;
    FStatusFailing = true;
    Status(StatusFailingText(path, E.Message()));
    return;
  }
  if (!FStatusFailing) return;
  FStatusFailing = false;
  Status(STATUS_WRITABLE_AGAIN_TEXT);
}
