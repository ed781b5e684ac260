/*
 * Checks how TMainSettings loads the display keys of an INI file, holds them in memory and writes
 * them back. The fixture points the global ExeDir at a temporary directory and swaps the global
 * log for one inside it, then puts both back, so each test has files of its own. A test writes the
 * settings file, constructs a TMainSettings, which loads at once, and compares getters, file text
 * and log entries. Destroying the object can write the file too, so scopes matter.
 */
#include <gtest/gtest.h>

#include <utility>

#include "Occurrences.h"
#include "Platform/Exceptions.h"
#include "QZ_Defaults.h"
#include "QZ_Log.h"
#include "QZ_Settings.h"
#include "TempDir.h"

namespace {
const std::string LOADED_ENTRY = "Global settings loaded from Vesk_Morvik_Settings.ini";

// Settings beside a fresh "executable", with a log of their own.
class MainSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    FSavedExeDir = std::exchange(ExeDir, FDir.Dir());
    FSavedLog = std::move(fLog);
    fLog = std::make_unique<TQZLog>(FDir.File("Logs/test.log"));
  }
  void TearDown() override {
    // Replacing fLog destroys the test's log while FDir, a member, still exists.
    fLog = std::move(FSavedLog);
    ExeDir = FSavedExeDir;
  }

  void WriteSettings(const std::string& aText) { FDir.Write(SETTINGS_FILE, aText); }
  std::string Settings() const { return FDir.Read(SETTINGS_FILE); }
  bool SettingsExist() const { return std::filesystem::exists(FDir.File(SETTINGS_FILE)); }
  int LoadEntries() const { return Occurrences(FDir.Read("Logs/test.log"), LOADED_ENTRY); }

  TempDir FDir;

 private:
  std::string FSavedExeDir;
  std::unique_ptr<TQZLog> FSavedLog;
};

const std::string DEFAULT_KEYS =
    "[GFX]\nFullScreen=0\nVSync=1\nResolutionWidth=1024\nResolutionHeight=768\nRefreshRate=60\n";
}  // namespace

TEST_F(MainSettingsTest, DefaultsWithoutAFileAndTheSaveOnDestruction) {
  {
    TMainSettings s;
    EXPECT_FALSE(s.FullScreen());
    EXPECT_TRUE(s.VSync());
    EXPECT_EQ(s.Resolution().Width, 1024);
    EXPECT_EQ(s.Resolution().Height, 768);
    EXPECT_EQ(s.Resolution().RefRate, 60);
    // The load entry is written even though there was no file to load.
    EXPECT_EQ(LoadEntries(), 1);
    EXPECT_FALSE(SettingsExist());
    s.SaveSettings();
    // Nothing was set, so this plain save skips the file; the defaults checked after the scope
    // come from the destructor.
    EXPECT_FALSE(SettingsExist());
    EXPECT_FALSE(s.LoadFromINI(FDir.File(SETTINGS_FILE)));
  }
  EXPECT_EQ(Settings(), DEFAULT_KEYS);
}

TEST_F(MainSettingsTest, ValuesAsTheyAreRead) {
  // Both ends of the int16_t range are accepted as they stand, $20 is read as hexadecimal (2 * 16
  // = 32), and text that is no number gives the default 1024.
  const struct {
    std::string value;
    int16_t width;
  } widths[] = {{"32767", 32767}, {"-1", -1}, {"0", 0}, {"-32768", -32768}, {"$20", 32}, {"abc", 1024}, {"", 1024}};
  for (const auto& w : widths) {
    WriteSettings("[GFX]\nResolutionWidth=" + w.value + "\n");
    TMainSettings s;
    EXPECT_EQ(s.Resolution().Width, w.width) << w.value;
  }

  // An empty value gives the default, true. For the rest a leading 1 decides: 1abc is true, while
  // yes and true are false. The lower-case section and key are found as well.
  const struct {
    std::string value;
    bool vsync;
  } vsyncs[] = {{"yes", false}, {"", true}, {"1abc", true}, {"0", false}, {"true", false}};
  for (const auto& v : vsyncs) {
    WriteSettings("[gfx]\nvsync=" + v.value + "\nFullScreen=1\n");
    TMainSettings s;
    EXPECT_EQ(s.VSync(), v.vsync) << v.value;
    EXPECT_TRUE(s.FullScreen());
  }
}

TEST_F(MainSettingsTest, AValueBeyondItsFieldStopsTheLoad) {
  for (const std::string key : {"ResolutionWidth", "ResolutionHeight", "RefreshRate"}) {
    for (const std::string value : {"32768", "-32769", "70000"}) {
      const std::string content = "; keep\n[GFX]\n" + key + "=" + value + "\n";
      WriteSettings(content);
      const int entries = LoadEntries();
      try {
        // The constructor throws, so no destructor runs and nothing is saved: the file keeps even
        // its comment line.
        TMainSettings s;
        ADD_FAILURE() << key << "=" << value << " was accepted";
      } catch (const ERangeError& e) {
        EXPECT_EQ(e.Message(), "Range check error");
      }
      EXPECT_EQ(Settings(), content);
      EXPECT_EQ(LoadEntries(), entries);
    }
  }

  // On a live object the keys before the bad one are taken and the rest keep their values.
  WriteSettings("[GFX]\nFullScreen=0\nResolutionWidth=800\nResolutionHeight=600\nRefreshRate=75\n");
  TMainSettings s;
  s.SetFullScreen(true);
  WriteSettings("[GFX]\nFullScreen=1\nVSync=0\nResolutionWidth=640\nResolutionHeight=40000\nRefreshRate=50\n");
  // Height 40000 exceeds 32767, so the load stops there: FullScreen, VSync and width are already
  // replaced, height and refresh rate stay 600 and 75.
  EXPECT_THROW(s.ReloadSettings(), ERangeError);
  EXPECT_TRUE(s.FullScreen());
  EXPECT_FALSE(s.VSync());
  EXPECT_EQ(s.Resolution().Width, 640);
  EXPECT_EQ(s.Resolution().Height, 600);
  EXPECT_EQ(s.Resolution().RefRate, 75);
  // The setter's mark survives the failed load.
  s.SaveSettings();
  EXPECT_EQ(Settings(), "[GFX]\nFullScreen=1\nVSync=0\nResolutionWidth=640\nResolutionHeight=600\nRefreshRate=75\n");
}

TEST_F(MainSettingsTest, SaveAppendsTheKeysAfterTheSectionsEntries) {
  WriteSettings(
      "; top\n[GFX]\nBrightness=5\nAlphaShadows=0\n\n[Server]\nServerName=Mine\n[GFX]\nFullScreen=1\n");
  {
    TMainSettings s;
    s.SetResolution({1920, 1080, 144});
    s.SaveSettings();
    EXPECT_EQ(Settings(),
              "; top\n"
              "[GFX]\nBrightness=5\nAlphaShadows=0\nFullScreen=0\nVSync=1\nResolutionWidth=1920\n"
              "ResolutionHeight=1080\nRefreshRate=144\n\n"
              "[Server]\nServerName=Mine\n\n"
              "[GFX]\nFullScreen=1\n");
    // The file's second [GFX] section is kept but not read, so its FullScreen=1 has no effect.
    EXPECT_FALSE(s.FullScreen());
  }
}

TEST_F(MainSettingsTest, GameSettingsSavesKeepTheDisplayKeys) {
  WriteSettings("[GFX]\nBrightness=5\nAlphaShadows=0\nFullScreen=1\nVSync=0\nResolutionWidth=800\n"
                "ResolutionHeight=600\nRefreshRate=75\n");
  TGameSettings game;
  game.SaveSettings(true);
  const std::string saved = Settings();
  // rfind with start 0 can match only at the beginning, so this is a starts-with test; what
  // follows [Game] is left open.
  EXPECT_EQ(saved.rfind("[GFX]\nBrightness=5\nAlphaShadows=0\nFullScreen=1\nVSync=0\nResolutionWidth=800\n"
                        "ResolutionHeight=600\nRefreshRate=75\n\n[Game]\n",
                        0),
            0u)
      << saved;
  TMainSettings display;
  EXPECT_TRUE(display.FullScreen());
  EXPECT_EQ(display.Resolution().Width, 800);
}

TEST_F(MainSettingsTest, SaveSettingsWritesOnlyAfterASetterOrWhenForced) {
  TMainSettings s;
  s.SaveSettings();
  EXPECT_FALSE(SettingsExist());
  s.SaveSettings(true);
  EXPECT_EQ(Settings(), DEFAULT_KEYS);

  WriteSettings("[GFX]\n");
  s.SaveSettings();
  EXPECT_EQ(Settings(), "[GFX]\n");
  // Setting the value already held still counts as a change, so the next save writes.
  s.SetResolution(s.Resolution());
  s.SaveSettings();
  EXPECT_EQ(Settings(), DEFAULT_KEYS);

  // A save clears the mark, and so does a load.
  WriteSettings("[GFX]\n");
  s.SaveSettings();
  EXPECT_EQ(Settings(), "[GFX]\n");
  s.SetFullScreen(false);
  s.ReloadSettings();
  s.SaveSettings();
  EXPECT_EQ(Settings(), "[GFX]\n");
  // Only the constructor's load is logged; ReloadSettings added no entry.
  EXPECT_EQ(LoadEntries(), 1);
}
