// The HTML and XML status files.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "NetServerFixture.h"
#include "TempDir.h"
#include "TestMount.h"

namespace {
// Written out in full instead of being taken from the server, so that a change to the fixed text
// of the page shows up here. Other tests use it to recognise the start of a page.
const std::string HTML_HEAD =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
    "<HTML>\n<HEAD>\n  <TITLE>Vesk Morvik Server Status</TITLE>\n"
    "  <meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">\n</HEAD>\n<BODY>\n"
    "<TABLE border=\"1\">\n"
    "<TR><TD><b>Room ID</b></TD><TD><b>State</b></TD><TD><b>Player Count</b></TD><TD><b>Map</b></TD>"
    "<TD><b>Game Time</b></TD><TD><b>Player Names</b></TD></TR>\n";

// Takes the totals as finished text, so callers put in the thousands separators themselves. The
// page ends at </HTML> without a line break, which the reader thread below relies on.
std::string HtmlTail(const std::string& aSent, const std::string& aReceived) {
  return "</TABLE>\n<p>Total sent: " + aSent + " bytes</p>\n<p>Total received: " + aReceived +
         " bytes</p>\n</BODY>\n</HTML>";
}

// Builds the description in the form a client reports it, ready to go behind mk_SetGameInfo.
std::string GameText(TMPGameState aState, uint8_t aCount, const std::string& aPlayers, const std::string& aMap,
                     double aTime) {
  TMPGameInfo g;
  g.GameState = aState;
  g.PlayerCount = aCount;
  g.Players = aPlayers;
  g.Map = aMap;
  g.GameTime = aTime;
  return g.GetAsText();
}

// What an XML parser reads from the status document: per room its map and its player names;
// nothing when the parser rejects the document.
struct ParsedRoom {
  std::string Map;
  std::vector<std::string> Players;
};
std::string ElementText(xmlNode* aNode) {
  // The content comes back as a copy that the caller must release, with character and CDATA
  // sections already joined into plain text.
  xmlChar* text = xmlNodeGetContent(aNode);
  std::string result = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return result;
}
std::optional<std::vector<ParsedRoom>> ParseStatusXml(const std::string& aXml) {
  // Without the recover option a malformed document yields null instead of a partial tree, and
  // that null is what the tests look for. The other options keep the parser off the network and
  // quiet.
  xmlDoc* doc = xmlReadMemory(aXml.data(), static_cast<int>(aXml.size()), "status.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return std::nullopt;
  std::vector<ParsedRoom> rooms;
  // The line breaks and indentation between elements are nodes too, so everything but elements is
  // skipped at each level.
  for (xmlNode* room = xmlDocGetRootElement(doc)->children; room; room = room->next) {
    if (room->type != XML_ELEMENT_NODE || xmlStrcmp(room->name, BAD_CAST "room") != 0) continue;
    ParsedRoom parsed;
    for (xmlNode* field = room->children; field; field = field->next) {
      if (field->type != XML_ELEMENT_NODE) continue;
      if (xmlStrcmp(field->name, BAD_CAST "map") == 0) parsed.Map = ElementText(field);
      if (xmlStrcmp(field->name, BAD_CAST "players") != 0) continue;
      // An empty player element still adds an empty string, so the number and order of names can
      // be compared.
      for (xmlNode* player = field->children; player; player = player->next)
        if (player->type == XML_ELEMENT_NODE) parsed.Players.push_back(ElementText(player));
    }
    rooms.push_back(std::move(parsed));
  }
  // Frees the whole tree, which is possible here because the rooms hold copies of their texts.
  xmlFreeDoc(doc);
  return rooms;
}
}  // namespace

// Runs the server with a status page in a temporary folder. Joins, departures and descriptions
// mark the state as changed, the server writes both documents at once or at the end of the window,
// and Html and Xml let that window pass before they read. Dir is built before SetUp runs, so its
// path can go to Make.
class StatusFileTest : public NetServerTest {
 protected:
  TempDir Dir;
  // Changes close together are written at the end of their window; the files are read after it.
  void PassWindow() {
    // Moving the clock writes nothing by itself; the idle call is what notices that the window has
    // ended.
    Clock += COALESCE_WINDOW_MS;
    Server->UpdateStateIdle();
  }
  std::string Html() {
    PassWindow();
    return Dir.Read("status.html");
  }
  std::string Xml() {
    PassWindow();
    return Dir.Read("status.xml");
  }
  // Replaces the base SetUp and calls Make itself, since the page's path has to be given when the
  // server is made.
  void SetUp() override { Make(4, 30, Dir.File("status.html")); }
};

TEST_F(StatusFileTest, IdleServerWritesTheEmptyTableAndZeroCounts) {
  EXPECT_EQ(Html(), HTML_HEAD + HtmlTail("0", "0"));
  EXPECT_EQ(Xml(),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<server>\n  <roomcount>0</roomcount>\n"
            "  <playercount>0</playercount>\n  <bytessent>0</bytessent>\n  <bytesreceived>0</bytesreceived>\n"
            "</server>");
}

TEST_F(StatusFileTest, ListsOccupiedRoomsOnlyInOrder) {
  const int32_t a = Connect(), b = Connect(), c = Connect();
  Join(a, 0), Join(b, 1), Join(c, 2);
  // The cleaning takes out "&", "<", the tab and byte 0x85, so the two spaces around "&" end up
  // side by side. The time counts in days: 1.5 loses its whole day and shows as 12:00:00, while
  // the -1.0 below shows as nothing.
  ToServer(a, TextMsg(K::mk_SetGameInfo, GameText(TMPGameState::mgs_Lobby, 2, "Ann||Bob", "Isle & <Sea> \"1\"\t\x85", 1.5)));
  ToServer(c, TextMsg(K::mk_SetGameInfo, GameText(TMPGameState::mgs_Game, 3, "", "Dune", -1.0)));
  Net->Drop(b);  // room 1 empties and is left out
  PassWindow();
  // Read after the departure, because the ClientLost messages it causes add to the bytes sent.
  const std::string tx = std::to_string(Server->BytesTX), rx = std::to_string(Server->BytesRX);
  // The empty name between Ann and Bob keeps its place, giving "Ann, , Bob". The totals carry
  // separators here and are plain digits in the XML.
  EXPECT_EQ(Html(), HTML_HEAD +
                        "<TR><TD>0</TD><TD>Lobby</TD><TD>2</TD><TD>Isle  Sea> \"1\"&nbsp;</TD><TD>12:00:00&nbsp;</TD>"
                        "<TD>Ann, , Bob</TD></TR>\n"
                        "<TR><TD>2</TD><TD>Game</TD><TD>3</TD><TD>Dune&nbsp;</TD><TD>&nbsp;</TD><TD></TD></TR>\n" +
                        HtmlTail(AddThousandSeparator(tx), AddThousandSeparator(rx)));
  // The player count adds up what the rooms reported, 2 + 3 = 5, although one client is connected
  // in each.
  EXPECT_EQ(Xml(), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<server>\n  <roomcount>2</roomcount>\n"
                   "  <playercount>5</playercount>\n  <bytessent>" + tx + "</bytessent>\n  <bytesreceived>" + rx +
                       "</bytesreceived>\n"
                       "  <room id=\"0\">\n    <state>Lobby</state>\n    <roomplayercount>2</roomplayercount>\n"
                       "    <map>Isle  Sea> \"1\"</map>\n    <gametime>12:00:00</gametime>\n"
                       "    <players>\n      <player>Ann</player>\n      <player></player>\n      <player>Bob</player>\n"
                       "    </players>\n  </room>\n"
                       "  <room id=\"2\">\n    <state>Game</state>\n    <roomplayercount>3</roomplayercount>\n"
                       "    <map>Dune</map>\n    <gametime></gametime>\n    <players></players>\n  </room>\n"
                       "</server>");
}

TEST_F(StatusFileTest, XmlDropsBrokenUtf8WhileThePageKeepsTheBytes) {
  const int32_t a = Connect();
  Join(a, 0);
  // "é" survives; the lead byte whose continuation the cleaning removed does not, nor lone bytes.
  ToServer(a, TextMsg(K::mk_SetGameInfo, GameText(TMPGameState::mgs_None, 1, "J\xC3\xA9r\xC4\x80|\xA0x", "M\xF0\xA0", 0)));
  // The cleaning removes 0x80 but keeps bytes from 0xA0 up, so 0xC4 loses its continuation and
  // stays on the page alone. The XML has to leave out such remains, because they are not valid
  // UTF-8.
  EXPECT_NE(Html().find("<TD>J\xC3\xA9r\xC4, \xA0x</TD>"), std::string::npos);
  EXPECT_NE(Xml().find("<player>J\xC3\xA9r</player>\n      <player>x</player>"), std::string::npos);
  EXPECT_NE(Xml().find("<map>M</map>"), std::string::npos);
  // A state byte outside the known four still writes both files.
  ToServer(a, TextMsg(K::mk_SetGameInfo, GameText(static_cast<TMPGameState>(9), 1, "", "", 0)));
  EXPECT_NE(Xml().find("<state></state>"), std::string::npos);
}

TEST_F(StatusFileTest, XmlParsesWhateverTextsClientsReport) {
  struct Case {
    const char* name;
    // What the client reports, before any cleaning.
    std::string map, players;
    std::string parsedMap;
    std::vector<std::string> parsedPlayers;
  };
  // In "]]\x01>" and "]]\xC3>" the end mark of a CDATA section forms only once the byte in between
  // has been removed, so the ">" must be dropped after both the cleaning and the UTF-8 filter.
  // U+FFFF and U+FFFE are well-formed UTF-8 but not allowed in XML, while U+FFFD is allowed and
  // stays.
  const Case cases[] = {
      {"plain", "Isle > \"Sea\"", "Ann|Bob", "Isle > \"Sea\"", {"Ann", "Bob"}},
      {"broken UTF-8", "M\xF0\xA0", "J\xC3\xA9r\xC4\x80|\xA0x", "M", {"J\xC3\xA9r", "x"}},
      {"end of a CDATA section", "a]]>b", "]]>|x]]>>", "a]]b", {"]]", "x]]"}},
      {"end of a CDATA section left by the cleaning", "]]\x01>", "]]\xC3>", "]]", {"]]"}},
      {"no characters U+FFFE and U+FFFF", "x\xEF\xBF\xBFy\xEF\xBF\xBEz", "\xEF\xBF\xBF|\xEF\xBF\xBD", "xyz",
       {"", "\xEF\xBF\xBD"}},
  };
  // One client serves all cases, since each new description replaces the former one in room 0.
  const int32_t a = Connect();
  Join(a, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToServer(a, TextMsg(K::mk_SetGameInfo, GameText(TMPGameState::mgs_Lobby, 1, c.players, c.map, 0)));
    const auto rooms = ParseStatusXml(Xml());
    // Stops here when the document is rejected, because the lines below read the result without
    // asking again.
    ASSERT_TRUE(rooms.has_value()) << Xml();
    ASSERT_EQ(rooms->size(), 1u);
    EXPECT_EQ((*rooms)[0].Map, c.parsedMap);
    EXPECT_EQ((*rooms)[0].Players, c.parsedPlayers);
    // The page keeps what the cleaning keeps.
    EXPECT_NE(Html().find("<TD>" + CleanString(c.map) + "&nbsp;</TD>"), std::string::npos);
  }
}

TEST_F(StatusFileTest, EmptyNameWritesNothing) {
  Server->UpdateSettings(30, "", "", "Test Server");
  std::filesystem::remove(Dir.File("status.html"));
  std::filesystem::remove(Dir.File("status.xml"));
  Join(Connect(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(Dir.Dir()));
}

// The pages are a view for visitors; a write that fails costs the games nothing. The failure is
// told once, the write is tried again at the end of every window, rooms changing or not, and
// the first write that works says so. A page that cannot grow on a full disk keeps its former
// text whole meanwhile.
TEST_F(StatusFileTest, AFailedWriteIsToldOnceAndTriedAgainUntilItWorks) {
  const std::string description = GameText(TMPGameState::mgs_Lobby, 2, "", std::string(8000, 'd'), 0);
  struct Case {
    const char* Name;
    const char* Reason;
    bool Mount;  // the folder is a small disk that a filler fills
  };
  for (const Case& c : {Case{"missing folder", "File not found", false}, Case{"full disk", "Disk Full", true}}) {
    SCOPED_TRACE(c.Name);
    const std::string folder = Dir.File(c.Name);
    std::filesystem::create_directory(folder);
    std::optional<TestMount> disk;
    if (c.Mount) {
      disk.emplace(TestMount::Tmpfs(folder, 8));
      if (!disk->Mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    }
    Make(4, 30, folder + "/status.html");
    PassWindow();
    const int32_t host = Connect();
    Join(host, 0);
    const std::string page = folder + "/status.html";
    const std::string former = Dir.Read(page);
    if (c.Mount) FillDisk(folder + "/filler");
    else std::filesystem::remove_all(folder);
    Status.clear();

    PassWindow();
    EXPECT_NO_THROW(ToServer(host, TextMsg(K::mk_SetGameInfo, description)));
    const int32_t member = Connect();
    Join(member, 0);
    for (int window = 0; window < 3; ++window) PassWindow();
    EXPECT_EQ(Status, (Lines{"Server: " + StatusFailingText(page, c.Reason),
                             "Server: Client " + std::to_string(member) + " has connected to room 0"}));
    if (c.Mount) {
      EXPECT_EQ(Dir.Read(page), former);  // the page that could not grow is whole
    }

    Status.clear();
    if (c.Mount) std::filesystem::remove(folder + "/filler");
    else std::filesystem::create_directory(folder);
    PassWindow();
    const Lines again{std::string("Server: ") + STATUS_WRITABLE_AGAIN_TEXT};
    EXPECT_EQ(Status, again);
    const std::string written = Dir.Read(page);
    EXPECT_NE(written.find(std::string(8000, 'd')), std::string::npos);
    EXPECT_NE(written.find("<TD>Lobby</TD><TD>2</TD>"), std::string::npos);
    EXPECT_EQ(written.compare(written.size() - 7, 7, "</HTML>"), 0);
    EXPECT_NE(Dir.Read(XMLStatusPath(page)).find(std::string(8000, 'd')), std::string::npos);
    PassWindow();
    EXPECT_EQ(Status, again);  // nothing waits any more
    Server.reset();
  }
}

TEST_F(StatusFileTest, NameEndingInXmlLeavesTheXmlDocument) {
  // The XML name is made by replacing the extension, so here both documents would share one path,
  // and the XML must be what remains.
  Server->UpdateSettings(30, Dir.File("both.xml"), "", "Test Server");
  PassWindow();
  Join(Connect(), 0);
  // A search that may match only at position 0 serves as a test for the beginning of the text.
  EXPECT_EQ(Dir.Read("both.xml").rfind("<?xml", 0), 0u);
}

TEST(StatusFileText, HelpersFollowTheirRules) {
  // Only a dot behind the last slash or backslash begins an extension, so "dir.old/status" gets
  // one added, and of "a.b.c" only the last part is replaced.
  const std::pair<const char*, const char*> paths[] = {
      {"Vesk_Morvik_Server_Status.html", "Vesk_Morvik_Server_Status.xml"},
      {"status", "status.xml"},
      {"www/status.html", "www/status.xml"},
      {"dir.old/status", "dir.old/status.xml"},
      {"dir.old\\status", "dir.old\\status.xml"},
      {"a.b.c", "a.b.xml"},
  };
  for (auto [in, out] : paths) EXPECT_EQ(XMLStatusPath(in), out) << in;

  const std::pair<const char*, const char*> numbers[] = {
      {"0", "0"}, {"999", "999"}, {"1000", "1,000"}, {"123456", "123,456"}, {"1234567", "1,234,567"}};
  for (auto [in, out] : numbers) EXPECT_EQ(AddThousandSeparator(in), out) << in;
  EXPECT_EQ(AddThousandSeparator("1234567", '.'), "1.234.567");

  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string kept;
  // Kept are the printable ASCII characters except "&" and "<", and everything from 160 up.
  // Control characters and 127 to 159 go, which can split a UTF-8 sequence.
  for (int b = 32; b <= 126; ++b)
    if (b != '&' && b != '<') kept += static_cast<char>(b);
  for (int b = 160; b <= 255; ++b) kept += static_cast<char>(b);
  EXPECT_EQ(CleanString(all), kept);

  // A broken sequence disappears as a whole while the ordinary character behind it stays. The
  // literals are split before letters such as "b" because a hex escape would otherwise take the
  // letter as another digit.
  const std::pair<std::string, std::string> utf8[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
      {"a\xC3", "a"},                    // cut at the end
      {"\xC0\xAF" "b", "b"},              // overlong
      {"\xED\xA0\x80" "c", "c"},          // surrogate
      {"\xF4\x90\x80\x80" "d", "d"},      // above U+10FFFF
      {"\xE2\x82" "e", "e"},              // cut inside
      {"\xBF\xC3\xA9", "\xC3\xA9"},       // lone continuation
  };
  for (auto& [in, out] : utf8) EXPECT_EQ(ValidUTF8Only(in), out);
}

namespace {
// The identity of the file at aPath, held open so that its inode cannot be handed to a later
// file: each write that replaced the file shows as a new identity.
struct FileVersion {
  int Fd = -1;
  ino_t Inode = 0;
  // A file that cannot be opened keeps the inode 0, so two samples without a file count as
  // unchanged.
  explicit FileVersion(const std::string& aPath) : Fd(::open(aPath.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    if (Fd >= 0 && ::fstat(Fd, &st) == 0) Inode = st.st_ino;
  }
  ~FileVersion() {
    if (Fd >= 0) ::close(Fd);
  }
};
}  // namespace

TEST_F(StatusFileTest, ChangesCloseTogetherAreWrittenOnceAtTheEndOfTheirWindow) {
  // Every sample stays open until the test ends, so no inode can be reused. The pointers keep the
  // vector from copying a FileVersion, whose copy would close the same descriptor.
  std::vector<std::unique_ptr<FileVersion>> versions;
  // Samples the page after every step; true when a write replaced it since the last sample.
  auto written = [&] {
    versions.push_back(std::make_unique<FileVersion>(Dir.File("status.html")));
    const size_t n = versions.size();
    return n == 1 || versions[n - 1]->Inode != versions[n - 2]->Inode;
  };
  auto map = [&](const std::string& aMap) {
    return TextMsg(K::mk_SetGameInfo, GameText(TMPGameState::mgs_Lobby, 1, "", aMap, 0));
  };
  // The "&nbsp;" behind the map makes the match exact at its end: "Flood4" is not found in a page
  // that shows "Flood49".
  auto shows = [&](const std::string& aMap) { return Dir.Read("status.html").find(aMap + "&nbsp;") != std::string::npos; };
  // Takes the first sample only as a base for comparison, so its result is not used.
  written();
  // A change long after the last write is written at once.
  Clock += COALESCE_WINDOW_MS;
  const int32_t a = Connect();
  Join(a, 0);
  EXPECT_TRUE(written());
  // The next one within the window waits for the window's end, and only then is written.
  ToServer(a, map("First"));
  EXPECT_FALSE(written());
  // Stops one millisecond short of the window's end, and the step of 1 further down then reaches
  // it exactly.
  Clock += COALESCE_WINDOW_MS - 1;
  Server->UpdateStateIdle();
  EXPECT_FALSE(written());
  EXPECT_FALSE(shows("First"));
  Clock += 1;
  Server->UpdateStateIdle();
  EXPECT_TRUE(written());
  EXPECT_TRUE(shows("First"));
  // A flood within one window costs one write, of the last state.
  for (int i = 0; i < 50; ++i) {
    ToServer(a, map("Flood" + std::to_string(i)));
    // Fifty steps of 4 ms add up to 200 ms since the last write, so the loop holds only while
    // COALESCE_WINDOW_MS is more than 200.
    Clock += 4;
    Server->UpdateStateIdle();
    EXPECT_FALSE(written()) << i;
  }
  Clock += COALESCE_WINDOW_MS;
  Server->UpdateStateIdle();
  EXPECT_TRUE(written());
  EXPECT_TRUE(shows("Flood49"));
  // With no change since the last write, an idle pass must leave the file alone.
  Server->UpdateStateIdle();
  EXPECT_FALSE(written());
}

TEST_F(StatusFileTest, AReaderSeesTheFormerOrTheNewDocumentNeverACutOne) {
  // Large documents (eight rooms of 9 KB descriptions), so that a write in place is seen halfway.
  Make(8, 30, Dir.File("status.html"));
  std::vector<int32_t> hosts;
  // A higher version makes the map longer, so successive documents differ in size. At 4000 + 5100
  // characters the largest description still fits into one packet.
  auto describe = [&](size_t aRoom, int aVersion) {
    ToServer(hosts[aRoom], TextMsg(K::mk_SetGameInfo, GameText(TMPGameState::mgs_Game, 8, std::string(4000, 'p'),
                                                                std::string(5000 + aVersion, 'm'), 0)));
  };
  for (int32_t room = 0; room < 8; ++room) {
    hosts.push_back(Connect());
    Join(hosts.back(), room);
    describe(static_cast<size_t>(room), 0);
  }
  // Eight rooms of 9000 characters give at least 72000. Html also makes sure that a complete page
  // exists before the reader starts.
  ASSERT_GT(Html().size(), 70000u);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, cut{0};
  std::thread reader([&] {
    // The upper bound ends the thread even if done is not set, so that the join below cannot wait
    // forever.
    for (int i = 0; i < 100000 && !done; ++i) {
      const std::string page = Dir.Read("status.html");
      ++reads;
      // A whole page begins with the fixed head and ends with "</HTML>". The size is checked first
      // because subtracting 7 from a smaller one would wrap around.
      if (page.rfind(HTML_HEAD, 0) != 0 || page.size() < 7 || page.compare(page.size() - 7, 7, "</HTML>") != 0) ++cut;
    }
  });
  for (int i = 1; i <= 100; ++i) {
    describe(static_cast<size_t>(i % 8), i);
    // Lets each description cause a write of its own. Without it many changes would be merged and
    // the reader would meet few replacements.
    PassWindow();
  }
  done = true;
  // The counters are judged only after the thread has ended, when they can no longer change.
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(cut, 0);
  // Nothing is left beside the two documents.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Dir())) names.push_back(entry.path().filename());
  // A directory is listed in no particular order, so the names are sorted. A temporary file left
  // behind by a write would show up as an extra name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"status.html", "status.xml"}));
}

TEST_F(StatusFileTest, AStatusFileBehindALinkStaysALinkAndKeepsItsMode) {
  std::filesystem::create_directories(Dir.File("www"));
  const std::string page = Dir.Write("www/page.html", "old");
  // A mode that differs from the usual default, so that a newly created replacement would give
  // itself away unless the mode is carried over.
  ASSERT_EQ(::chmod(page.c_str(), 0640), 0);
  ASSERT_EQ(::symlink(page.c_str(), Dir.File("linked.html").c_str()), 0);
  Server->UpdateSettings(30, Dir.File("linked.html"), "", "Test Server");
  PassWindow();
  Join(Connect(), 0);
  // Putting the new page in place under the link's own name would turn the link into an ordinary
  // file, so the file it points to has to be the one that changes.
  EXPECT_TRUE(std::filesystem::is_symlink(Dir.File("linked.html")));
  EXPECT_EQ(Dir.Read("www/page.html").rfind(HTML_HEAD, 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  // The mask removes the file type and leaves the permission bits to compare.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The XML document did not exist yet: it is created beside the link, as before.
  EXPECT_EQ(Dir.Read("linked.xml").rfind("<?xml", 0), 0u);
}

// A change that waits for its window is not lost: a stop writes it, and so does a change of the
// status name, under the old name. A write that fails at a stop stops nothing.
TEST_F(StatusFileTest, AWaitingChangeIsWrittenAtAStopAndUnderTheOldNameBeforeARename) {
  // A join, written at once, and a game description that waits for the window's end.
  const auto waitingChange = [&](const std::string& aMap) {
    Clock += COALESCE_WINDOW_MS;
    const int32_t a = Connect();
    Join(a, 0);
    ToServer(a, TextMsg(K::mk_SetGameInfo, GameText(TMPGameState::mgs_Lobby, 1, "", aMap, 0)));
    Status.clear();
    return a;
  };
  const auto shows = [&](const std::string& aName, const std::string& aMap) {
    return Dir.Read(aName).find(aMap + "&nbsp;") != std::string::npos;
  };

  waitingChange("BeforeStop");
  ASSERT_FALSE(shows("status.html", "BeforeStop"));
  Server->StopListening();
  EXPECT_TRUE(shows("status.html", "BeforeStop"));
  EXPECT_NE(Dir.Read("status.xml").find("<map>BeforeStop</map>"), std::string::npos);
  EXPECT_EQ(Status, Lines{});  // stopping reports nothing

  // The page's name is a folder now, so the write fails; the destructor stops the server too.
  Make(4, 30, Dir.File("status.html"));
  waitingChange("Unwritable");
  std::filesystem::remove(Dir.File("status.html"));
  std::filesystem::create_directory(Dir.File("status.html"));
  EXPECT_NO_THROW(Server.reset());
  EXPECT_EQ(Status, Lines{});
  std::filesystem::remove(Dir.File("status.html"));

  Make(4, 30, Dir.File("status.html"));
  const int32_t a = waitingChange("BeforeRename");
  Server->UpdateSettings(30, Dir.File("renamed.html"), "", "Test Server");
  EXPECT_TRUE(shows("status.html", "BeforeRename"));
  EXPECT_NE(Dir.Read("status.xml").find("<map>BeforeRename</map>"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Dir.File("renamed.html")));
  // The next change goes to the new name alone, after the window the rename's write began.
  ToServer(a, TextMsg(K::mk_SetGameInfo, GameText(TMPGameState::mgs_Lobby, 1, "", "AfterRename", 0)));
  EXPECT_FALSE(std::filesystem::exists(Dir.File("renamed.html")));
  PassWindow();
  EXPECT_TRUE(shows("renamed.html", "AfterRename"));
  EXPECT_TRUE(shows("status.html", "BeforeRename"));
}

namespace {
ino_t InodeOf(const std::string& aPath) {
  struct stat st;
  return ::stat(aPath.c_str(), &st) == 0 ? st.st_ino : 0;
}
std::vector<std::string> NamesIn(const std::string& aFolder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(aFolder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}
// Runs aWrite in a child process under the account nobody; true when it ran without a failure.
bool AsNobody(const std::function<void()>& aWrite) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 1;
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      try {
        aWrite();
        code = 0;
      } catch (...) {
        code = 2;
      }
    }
    ::_exit(code);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

// Sets fs.protected_regular, the default of several distributions, for the object's lifetime
// where this machine lets it be set.
class ProtectedRegular {
 public:
  ProtectedRegular() {
    std::ifstream in(PATH);
    in >> FSaved;
    std::ofstream(PATH) << "1";
  }
  ~ProtectedRegular() {
    if (!FSaved.empty()) std::ofstream(PATH) << FSaved;
  }
  ProtectedRegular(const ProtectedRegular&) = delete;
  ProtectedRegular& operator=(const ProtectedRegular&) = delete;

 private:
  static constexpr const char* PATH = "/proc/sys/fs/protected_regular";
  std::string FSaved;
};

// Where a whole copy cannot be written or moved into place, the files are written in place
// and the server goes on, as it did before it wrote copies.
TEST_F(StatusFileTest, WhereNoWholeCopyCanBePutInPlaceTheFilesAreWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems and to act as another account";
  ASSERT_EQ(::chmod(Dir.Dir().c_str(), 0755), 0);  // the other account must reach its folder
  const ProtectedRegular protectedRegular;
  struct Case {
    const char* Name;
    // Readies the folder, whose files status.html and status.xml already hold a former text;
    // returns the mount that the case needs, if any.
    std::function<std::optional<TestMount>(const std::string& aFolder)> Prepare;
    bool AsOtherAccount;
    const char* Page;  // the name in the folder that the page must be read through
    std::vector<std::string> Names;
  };
  const std::vector<std::string> both = {"status.html", "status.xml"};
  const std::vector<Case> cases = {
      // Room for the two files as they are (a page each), none for a copy.
      {"full disk",
       [&](const std::string& aFolder) {
         std::optional<TestMount> mount = TestMount::Tmpfs(aFolder, 2);
         Dir.Write(aFolder + "/status.html", "former");
         Dir.Write(aFolder + "/status.xml", "former");
         return mount;
       },
       false, "status.html", both},
      // Files of a third account that the server may write in a sticky folder: no move, and
      // with fs.protected_regular no O_CREAT on them either.
      {"sticky folder",
       [&](const std::string& aFolder) {
         for (const std::string& name : both) {
           const std::string path = Dir.Write(aFolder + "/" + name, "former");
           ::chmod(path.c_str(), 0666);
           if (::chown(path.c_str(), 65533, 65533) != 0) ADD_FAILURE() << "chown";
         }
         ::chmod(aFolder.c_str(), 01777);
         return std::optional<TestMount>();
       },
       true, "status.html", both},
      // A page mounted on its own from elsewhere: a move onto it is refused.
      {"single-file bind mount",
       [&](const std::string& aFolder) {
         return std::optional<TestMount>(TestMount::Bind(Dir.Write(aFolder + "/source.html", "former"),
                                                         Dir.Write(aFolder + "/status.html", "former")));
       },
       false, "source.html", {"source.html", "status.html", "status.xml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string folder = Dir.File(c.Name);
    std::filesystem::create_directory(folder);
    const std::optional<TestMount> mount = c.Prepare(folder);
    if (mount && !mount->Mounted()) GTEST_SKIP() << "this process may not mount file systems";
    Make(4, 30, Dir.File("status.html"));
    Server->UpdateSettings(30, folder + "/status.html", "", "Test Server");
    PassWindow();
    const ino_t page = InodeOf(folder + "/" + c.Page);
    const auto change = [&] { Join(Connect(), 0); };
    if (c.AsOtherAccount) {
      EXPECT_TRUE(AsNobody(change));
    } else {
      EXPECT_NO_THROW(change());
    }
    const std::string shown = Dir.Read(c.Name + std::string("/") + c.Page);
    EXPECT_EQ(shown.rfind(HTML_HEAD + "<TR><TD>0</TD><TD>None</TD>", 0), 0u) << shown;
    EXPECT_NE(Dir.Read(c.Name + std::string("/status.xml")).find("<roomcount>1</roomcount>"), std::string::npos);
    EXPECT_EQ(InodeOf(folder + "/" + c.Page), page);  // the same file, written in place
    EXPECT_EQ(NamesIn(folder), c.Names);               // no copy left behind
  }
}

// An operator may link the files into a web folder: the links keep showing every change.
TEST_F(StatusFileTest, AHardLinkedFileIsWrittenInPlaceAndKeepsItsLinks) {
  std::filesystem::create_directory(Dir.File("www"));
  for (const std::string name : {"status.html", "status.xml"})
    ASSERT_EQ(::link(Dir.File(name).c_str(), Dir.File("www/" + name).c_str()), 0);
  PassWindow();
  Join(Connect(), 0);
  for (const std::string name : {"status.html", "www/status.html"})
    EXPECT_NE(Dir.Read(name).find("<TR><TD>0</TD>"), std::string::npos) << name;
  for (const std::string name : {"status.xml", "www/status.xml"})
    EXPECT_NE(Dir.Read(name).find("<roomcount>1</roomcount>"), std::string::npos) << name;
  struct stat st;
  ASSERT_EQ(::stat(Dir.File("status.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(NamesIn(Dir.Dir()), (std::vector<std::string>{"status.html", "status.xml", "www"}));
}
