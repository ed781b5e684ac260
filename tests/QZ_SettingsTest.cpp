/*
 * TGameSettings is run against small INI files in a temporary folder, comparing loaded values, the
 * text written back and the number of load entries in the log. Constructing the object already
 * loads the file, so a test puts its file in place first, then constructs, asks and saves. The
 * fixture points the globals ExeDir and fLog at that folder and puts ExeDir back afterwards.
 * Loading is more lenient than the setters about ranges, and saving rewrites known keys while
 * leaving foreign content in place.
 */
#include <gtest/gtest.h>

#include <functional>

#include "DefaultSettings.h"
#include "Platform/Exceptions.h"
#include "QZ_Defaults.h"
#include "QZ_Locales.h"
#include "QZ_Log.h"
#include "QZ_Settings.h"
#include "TempDir.h"

namespace {
// Logged once for each completed load, even when the file is missing. A load that fails leaves no
// such entry, which is how the tests tell the two apart.
const char* LOADED = "Game settings loaded from Vesk_Morvik_Settings.ini";

// Each test gets its own executable folder with a log in it.
class Settings : public testing::Test {
 protected:
  // Must run before any TGameSettings is built, since its constructor looks for the file in ExeDir
  // and writes to the log.
  void SetUp() override {
    FSavedExeDir = ExeDir;
    ExeDir = Dir.Dir();
    fLog = std::make_unique<TQZLog>(Dir.File("test.log"));
  }
  void TearDown() override {
    // Releases the log while the folder holding its file still exists; Dir is destroyed only after
    // TearDown.
    fLog.reset();
    ExeDir = FSavedExeDir;
  }
  std::string File() const { return Dir.Read(SETTINGS_FILE); }
  void Put(const std::string& aText) const { Dir.Write(SETTINGS_FILE, aText); }
  // Counts while the log is still open, so it depends on entries reaching the file at once.
  size_t LoadEntries() const {
    const std::string log = Dir.Read("test.log");
    size_t n = 0;
    for (size_t p = log.find(LOADED); p != std::string::npos; p = log.find(LOADED, p + 1)) ++n;
    return n;
  }

  TempDir Dir;
  std::string FSavedExeDir;
};
}  // namespace

TEST_F(Settings, MissingFileGivesDefaultsAndTheForcedSaveWritesThemAll) {
  TGameSettings s;
  EXPECT_EQ(LoadEntries(), 1u);
  // False reports the missing file, yet the defaults are set all the same.
  EXPECT_FALSE(s.LoadFromINI(Dir.File(SETTINGS_FILE)));
  EXPECT_EQ(s.ServerName(), "Vesk Morvik Server");
  EXPECT_EQ(s.ServerPort(), "56789");
  EXPECT_EQ(s.MasterServerAddress(), "http://master.invalid/");
  EXPECT_EQ(s.MaxRooms(), 16);
  EXPECT_EQ(s.AutoKickTimeout(), 20);
  EXPECT_EQ(s.PingInterval(), 1000);
  EXPECT_EQ(s.MasterAnnounceInterval(), 180);
  EXPECT_TRUE(s.AnnounceServer());
  EXPECT_EQ(s.HTMLStatusFile(), "Vesk_Morvik_Server_Status.html");
  EXPECT_EQ(s.ServerWelcomeMessage(), "");
  EXPECT_EQ(s.Brightness(), 1);
  EXPECT_FLOAT_EQ(s.SoundFXVolume(), 0.5f);
  // Defaults do not count as a change, which is why the save below has to be forced.
  EXPECT_FALSE(s.NeedsSave());
  s.SaveSettings(true);
  EXPECT_EQ(File(), DEFAULT_SETTINGS_FILE);
  EXPECT_TRUE(s.LoadFromINI(Dir.File(SETTINGS_FILE)));
}

// Each row loads one small file, checks one value as text, saves, and looks for lines in the
// result. Saving writes the value as it was understood, not as it was typed.
TEST_F(Settings, ConvertsValuesAndRewritesThemCanonically) {
  using Get = std::function<std::string(const TGameSettings&)>;
  // A number that cannot be read in full, such as "16x", gives the default 16, while $20 is read
  // as hexadecimal 32. No range applies, so 0, -5 and 70000 stay. Section and key names match in
  // any case and keep their spelling, the first of two equal keys counts, and a section name with
  // inner spaces is another section. A byte order mark hides the first section header, so the
  // default applies.
  const Get maxRooms = [](const TGameSettings& s) { return std::to_string(s.MaxRooms()); };
  // The word "true" loads as 0 and "1yes" as 1. An empty value gives the default, 1.
  const Get announce = [](const TGameSettings& s) { return std::to_string(s.AnnounceServer()); };
  // Spaces around the value are dropped, but quotes and inner spaces stay. An empty name is taken
  // as it is, unlike an empty number, and its key is left out when saving.
  const Get name = [](const TGameSettings& s) { return s.ServerName(); };
  // Only the first equals sign separates key from value, so "Hi=there" survives.
  const Get welcome = [](const TGameSettings& s) { return s.ServerWelcomeMessage(); };
  // A decimal comma is not accepted and gives the default 0.5. 0.3 is saved as 0.300000011920929,
  // the nearest single precision value in 15 digits, and that text loads as the same number again.
  const Get sfx = [](const TGameSettings& s) { return std::to_string(s.SoundFXVolume()); };
  // No locale list is set up in this test, so "ger" falls back to "eng".
  const Get locale = [](const TGameSettings& s) { return s.Locale(); };
  // Loading does not apply the setter's upper limit of 20.
  const Get brightness = [](const TGameSettings& s) { return std::to_string(s.Brightness()); };
  const struct {
    std::string file;
    Get get;
    std::string value;
    // Texts the saved file holds, each between line ends; a leading "-" means it must not.
    std::vector<std::string> saved;
  } cases[] = {
      {"[Server]\nMaxRooms=abc\n", maxRooms, "16", {"MaxRooms=16"}},
      {"[Server]\nMaxRooms=\n", maxRooms, "16", {"MaxRooms=16"}},
      {"[Server]\nMaxRooms=16x\n", maxRooms, "16", {"MaxRooms=16"}},
      {"[Server]\nMaxRooms=$20\n", maxRooms, "32", {"MaxRooms=32"}},
      {"[Server]\nMaxRooms=0\n", maxRooms, "0", {"MaxRooms=0"}},
      {"[Server]\nMaxRooms=-5\n", maxRooms, "-5", {"MaxRooms=-5"}},
      {"[Server]\nMaxRooms=70000\n", maxRooms, "70000", {"MaxRooms=70000"}},
      {"[server]\nmaxrooms=4\n", maxRooms, "4", {"[server]\nmaxrooms=4", "-MaxRooms", "-[Server]"}},
      {"[Server]\nMaxRooms=3\nMaxRooms=5\n", maxRooms, "3", {"[Server]\nMaxRooms=3\nMaxRooms=5"}},
      {"[ Server ]\nMaxRooms=4\n", maxRooms, "16", {"[ Server ]\nMaxRooms=4", "[Server]\nServerName=Vesk Morvik Server"}},
      {"\xEF\xBB\xBF[Server]\nMaxRooms=4\n", maxRooms, "16", {"MaxRooms=16", "-MaxRooms=4", "-\xEF\xBB\xBF[Server]"}},
      {"[Server]\nAnnounceDedicatedServer=true\n", announce, "0", {"AnnounceDedicatedServer=0"}},
      {"[Server]\nAnnounceDedicatedServer=1yes\n", announce, "1", {"AnnounceDedicatedServer=1"}},
      {"[Server]\nAnnounceDedicatedServer=\n", announce, "1", {"AnnounceDedicatedServer=1"}},
      {"[Server]\nServerName   =   \"My  Server\"  \n", name, "\"My  Server\"", {"[Server]\nServerName=\"My  Server\""}},
      {"[Server]\nServerName=\n", name, "", {"-ServerName="}},
      {"[Server]\nWelcomeMessage=\n", welcome, "", {"-WelcomeMessage="}},
      {"[Server]\nWelcomeMessage=Hi=there\n", welcome, "Hi=there", {"WelcomeMessage=Hi=there"}},
      {"[SFX]\nSFXVolume=0,7\n", sfx, "0.500000", {"SFXVolume=0.5"}},
      {"[SFX]\nSFXVolume=0.3\n", sfx, "0.300000", {"SFXVolume=0.300000011920929"}},
      {"[SFX]\nSFXVolume=0.300000011920929\n", sfx, "0.300000", {"SFXVolume=0.300000011920929"}},
      {"[SFX]\nSFXVolume=2.5\n", sfx, "2.500000", {"SFXVolume=2.5"}},
      {"[SFX]\nSFXVolume=-1\n", sfx, "-1.000000", {"SFXVolume=-1"}},
      {"[Game]\nLocale=ger\n", locale, "eng", {"Locale=eng", "-Locale=ger"}},
      {"[GFX]\nBrightness=255\n", brightness, "255", {"Brightness=255"}},
      {"[GFX]\nBrightness=50\n", brightness, "50", {"Brightness=50"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Put(c.file);
    TGameSettings s;
    EXPECT_EQ(c.get(s), c.value);
    s.SaveSettings(true);
    // The added line end lets a match on the very first line work like any other.
    const std::string saved = "\n" + File();
    for (const std::string& text : c.saved) {
      // A forbidden text is matched only at the start of a line, so "-ServerName=" rules out that
      // key with any value. A required text must fill whole lines.
      if (text[0] == '-')
        EXPECT_EQ(saved.find("\n" + text.substr(1)), std::string::npos) << text << "\n" << saved;
      else
        EXPECT_NE(saved.find("\n" + text + "\n"), std::string::npos) << text << "\n" << saved;
    }
  }
}

TEST_F(Settings, EmptyServerNameLastsOneRunThenTheDefaultReturns) {
  Put("[Server]\nServerName=\n");
  {
    TGameSettings s;
    EXPECT_EQ(s.ServerName(), "");
    s.SaveSettings(true);
  }
  // The empty name is saved by leaving the key out, so the next load cannot tell it from a missing
  // one and takes the default.
  EXPECT_EQ(File().find("ServerName"), std::string::npos);
  TGameSettings s;
  EXPECT_EQ(s.ServerName(), "Vesk Morvik Server");
}

TEST_F(Settings, SaveKeepsCommentsForeignKeysAndOddLinesInPlace) {
  // Mixes both line ends, spaces around "=", a line without "=", an unknown key and an unknown
  // section.
  Put(";settings of the test server\r\n"
      "[GFX]\nFullScreen=1\nBrightness = 7\n; shading\nfoo\n"
      "[Fights]\nHitPointRestorePace=300\n"
      "[Server]\nMaxRooms=8\nExtra=keep\n"
      "[Mine]\nx=y\n");
  TGameSettings s;
  EXPECT_EQ(s.Brightness(), 7);
  EXPECT_EQ(s.MaxRooms(), 8);
  s.SaveSettings(true);
  // Line ends become a single LF, and a blank line closes each section. "foo" has no equals sign
  // and comes back as "=foo". Missing keys go to the end of their existing section, as
  // AlphaShadows does after "=foo", and missing sections follow after [Mine].
  EXPECT_EQ(File(),
            ";settings of the test server\n"
            "[GFX]\nFullScreen=1\nBrightness=7\n; shading\n=foo\nAlphaShadows=1\n\n"
            "[Fights]\nHitPointRestorePace=300\n\n"
            "[Server]\nMaxRooms=8\nExtra=keep\nServerName=Vesk Morvik Server\nServerPort=56789\n"
            "AnnounceDedicatedServer=1\nHTMLStatusFile=Vesk_Morvik_Server_Status.html\n"
            "MasterServerAnnounceInterval=180\nMasterServerAddressNew=http://master.invalid/\n"
            "AutoKickTimeout=20\nPingMeasurementInterval=1000\n\n"
            "[Mine]\nx=y\n\n"
            "[Game]\nAutosave=1\nScrollSpeed=10\nLocale=eng\nSpeedPace=100\nSpeedMedium=3\n"
            "SpeedFast=6\nSpeedVeryFast=10\n\n"
            "[SFX]\nSFXVolume=0.5\nMusicVolume=0.5\nMusicDisabled=0\nShuffleEnabled=0\n\n"
            "[Multiplayer]\nName=NoName\nLastIP=127.0.0.1\nLastPort=56789\nLastRoom=0\n");
}

TEST_F(Settings, ValueThatDoesNotFitFailsTheLoadAndTouchesNothing) {
  // These numbers are readable but too large or too small for their type: 256 for a byte, 65536
  // for 16 bits, 1e39 for a float. Unlike unreadable text, they do not fall back to the default.
  const struct {
    std::string file;
    const char* className;
  } cases[] = {
      {"[GFX]\nBrightness=256\n", "ERangeError"},
      {"[GFX]\nBrightness=-1\n", "ERangeError"},
      {"[Game]\nScrollSpeed=300\n", "ERangeError"},
      {"[Game]\nSpeedVeryFast=65536\n", "ERangeError"},
      {"[SFX]\nMusicVolume=1e39\n", "EOverflow"},
      {"[SFX]\nSFXVolume=-1e39\n", "EOverflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = c.file + "[Server]\nMaxRooms=4\n";
    Put(file);
    const size_t entries = LoadEntries();
    try {
      // The failure comes out of the constructor, so no object remains to be asked. Only the file
      // and the log can show that nothing was written.
      TGameSettings s;
      ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), c.className);
    }
    EXPECT_EQ(File(), file);
    EXPECT_EQ(LoadEntries(), entries);
  }
}

TEST_F(Settings, FailedReloadKeepsEveryServerSetting) {
  Put("[Server]\nMaxRooms=4\nServerName=A\n");
  TGameSettings s;
  Put("[GFX]\nBrightness=9\n[Game]\nScrollSpeed=256\n[Server]\nMaxRooms=5\nServerName=B\n");
  const size_t entries = LoadEntries();
  try {
    s.ReloadSettings();
    FAIL() << "no failure";
  } catch (const ERangeError& e) {
    EXPECT_EQ(e.Message(), "Range check error");
  }
  // A failed reload is not rolled back: values read before the failure keep their new content, and
  // those after it keep the old.
  EXPECT_EQ(s.Brightness(), 9);  // read before the failing key
  EXPECT_EQ(s.ScrollSpeed(), 10);
  EXPECT_EQ(s.MaxRooms(), 4);
  EXPECT_EQ(s.ServerName(), "A");
  EXPECT_EQ(LoadEntries(), entries);
  // The same object can load again after a failure.
  Put("[Server]\nMaxRooms=5\n");
  s.ReloadSettings();
  EXPECT_EQ(s.MaxRooms(), 5);
  EXPECT_EQ(LoadEntries(), entries + 1);
}

TEST_F(Settings, SavesWithoutForceOnlyAfterASetter) {
  Put("[Server]\nMaxRooms=4\n");
  TGameSettings s;
  const std::string before = File();
  s.SaveSettings();
  // Setting the locale does not mark the settings as changed, so neither save writes. A save would
  // show at once, as it would add the missing default keys to this short file.
  s.SetLocale("eng");
  s.SaveSettings();
  EXPECT_EQ(File(), before);
  s.SetServerName("New");
  EXPECT_TRUE(s.NeedsSave());
  s.SaveSettings();
  EXPECT_FALSE(s.NeedsSave());
  EXPECT_NE(File().find("\nServerName=New\n"), std::string::npos);
  s.SetMaxRooms(4);  // unchanged values mark the settings too
  EXPECT_TRUE(s.NeedsSave());
}

TEST_F(Settings, SettersClamp) {
  TGameSettings s;
  // Brightness is cut to 20, and 20 itself is still allowed.
  s.SetBrightness(25);
  EXPECT_EQ(s.Brightness(), 20);
  s.SetBrightness(20);
  EXPECT_EQ(s.Brightness(), 20);
  const struct {
    // NaN is false in ordered comparisons, so it could slip through a simple limit check; it must
    // end as 0.
    float in, out;
  } volumes[] = {{-1.0f, 0.0f}, {3.0f, 1.0f}, {0.25f, 0.25f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const auto& v : volumes) {
    s.SetMusicVolume(v.in);
    s.SetSoundFXVolume(v.in);
    EXPECT_EQ(s.MusicVolume(), v.out);
    EXPECT_EQ(s.SoundFXVolume(), v.out);
  }
}

TEST_F(Settings, LocaleIsTakenOnlyWhenTheLocaleListKnowsIt) {
  TGameSettings s;
  // A list of two locales, eng and ger, lasting until the reset below. A list left in the global
  // would change what other tests see for "ger".
  fLocales = std::make_unique<TQZLocales>(Dir.Write("locales.txt", "eng,English,1252,1,eng,\nger,Deutsch,1252,2,eng,\n"));
  s.SetLocale("ger");
  EXPECT_EQ(s.Locale(), "ger");
  // An unknown locale selects "eng" and does not keep the previous "ger".
  s.SetLocale("fra");
  EXPECT_EQ(s.Locale(), "eng");
  fLocales.reset();
  // Without a list even a locale accepted earlier falls back to "eng".
  s.SetLocale("ger");
  EXPECT_EQ(s.Locale(), "eng");
  EXPECT_FALSE(s.NeedsSave());
}
