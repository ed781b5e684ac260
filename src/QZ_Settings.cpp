/*
 * Holds two groups of settings in memory and moves them to and from one shared INI file. A load
 * reads key by key, with a default for each, into fields; setters change only the fields and raise
 * FNeedsSave, and SaveSettings writes when that flag is up or when forced. Both classes save by
 * opening the file as it stands, setting their own keys and writing it back, so neither wipes out
 * the other's keys. The locale list should be filled before the game settings load, since the
 * stored locale is looked up in it.
 */
#include "QZ_Settings.h"


#include <cfloat>
#include <cmath>
#include <exception>

#include "Platform/Exceptions.h"
#include "Platform/FileUtils.h"
#include "Platform/IniFile.h"
#include "QZ_Defaults.h"
#include "QZ_Locales.h"
#include "QZ_Log.h"

namespace {
// Counted in bytes. The cut comes before the lookup, so an overlong code is judged by its first
// 255 bytes.
constexpr size_t MAX_LOCALE_LENGTH = 255;

// The two parts are joined without a separator, so ExeDir has to end with one.
std::string SettingsPath() { return ExeDir + SETTINGS_FILE; }

// A volume is kept at single precision; a magnitude beyond it fails the load like the
// run-time's conversion would, instead of turning into an infinity.
float ReadVolume(const TMemIniFile& aIni, const std::string& aIdent) {
  // Read as a double so that the magnitude can be tested before narrowing. Only that is tested:
  // 1.5 in the file is kept as 1.5, because the clamp to 0..1 belongs to the setters.
  const double value = aIni.ReadFloat("SFX", aIdent, 0.5);
  if (std::fabs(value) > FLT_MAX) throw EOverflow();
  return static_cast<float>(value);
}

// An empty text leaves no key in the file.
void WriteText(TMemIniFile& aIni, const std::string& aSection, const std::string& aIdent,
               const std::string& aValue) {
  // With its key gone, a text comes back as the default of its ReadString call at the next load: a
  // player name saved empty is read as "NoName".
  if (aValue.empty())
    aIni.DeleteKey(aSection, aIdent);
  else
    aIni.WriteString(aSection, aIdent, aValue);
}

float ClampVolume(float aValue) {
  // The test is negated because every comparison with not-a-number is false: a plain aValue < 0
  // would let it through, and the next line would return it unchanged.
  if (!(aValue >= 0.0f)) return 0.0f;  // below zero, or not a number
  return aValue > 1.0f ? 1.0f : aValue;
}
}  // namespace

// No aLog is passed, so the entry goes to fLog without a null test: the log must exist before this
// object is made.
TGameSettings::TGameSettings() { ReloadSettings(); }

TGameSettings::~TGameSettings() {
  // A destructor cannot report a failed write; nothing in the server destroys the settings.
  try {
    // Called directly rather than through SaveSettings, so the write takes place even when
    // FNeedsSave is false.
    SaveToINI(SettingsPath());
  } catch (const Exception&) {
  }
}

void TGameSettings::SaveSettings(bool aForce) {
  if (FNeedsSave || aForce) SaveToINI(SettingsPath());
}

void TGameSettings::ReloadSettings(const TGetStrProc& aLog) {
  // The load comes first, so one that raises leaves no entry. Its result is dropped: a missing
  // file gives the defaults and the same entry.
  LoadFromINI(SettingsPath());
  const std::string entry = std::string("Game settings loaded from ") + SETTINGS_FILE;
  if (aLog) aLog(entry);
  else fLog->AppendLog(entry);
}

bool TGameSettings::LoadFromINI(const std::string& FileName) {
  const bool exists = FileExists(FileName);
  TMemIniFile ini(FileName);

  // RangeCheck guards the narrowing to the field's type, not the setter's limit: 200 loads as 200
  // although SetBrightness stops at 20, while 300 does not fit a byte and ends the load before any
  // field has changed.
  FBrightness = RangeCheck<uint8_t>(ini.ReadInteger("GFX", "Brightness", 1));
  FAlphaShadows = ini.ReadBool("GFX", "AlphaShadows", true);
  FAutosave = ini.ReadBool("Game", "Autosave", true);
  FScrollSpeed = RangeCheck<uint8_t>(ini.ReadInteger("Game", "ScrollSpeed", 10));
  SetLocale(ini.ReadString("Game", "Locale", DEFAULT_LOCALE).substr(0, MAX_LOCALE_LENGTH));
  FSpeedPace = RangeCheck<uint16_t>(ini.ReadInteger("Game", "SpeedPace", 100));
  FSpeedMedium = RangeCheck<uint16_t>(ini.ReadInteger("Game", "SpeedMedium", 3));
  FSpeedFast = RangeCheck<uint16_t>(ini.ReadInteger("Game", "SpeedFast", 6));
  FSpeedVeryFast = RangeCheck<uint16_t>(ini.ReadInteger("Game", "SpeedVeryFast", 10));
  FSoundFXVolume = ReadVolume(ini, "SFXVolume");
  FMusicVolume = ReadVolume(ini, "MusicVolume");
  FMusicOff = ini.ReadBool("SFX", "MusicDisabled", false);
  FShuffleOn = ini.ReadBool("SFX", "ShuffleEnabled", false);
  // With the constant off, the key is neither read here nor written by SaveToINI, so one that
  // stands in the file has no effect and stays there.
  if constexpr (INI_HITPOINT_RESTORE)
    FHitPointRestorePace =
        RangeCheck<uint16_t>(ini.ReadInteger("Fights", "HitPointRestorePace", DEFAULT_HITPOINT_RESTORE));
  else
    FHitPointRestorePace = DEFAULT_HITPOINT_RESTORE;
  FMultiplayerName = ini.ReadString("Multiplayer", "Name", "NoName");
  FLastIP = ini.ReadString("Multiplayer", "LastIP", "127.0.0.1");
  // Ports and the room are kept as text and get no numeric check at load.
  FLastPort = ini.ReadString("Multiplayer", "LastPort", "56789");
  FLastRoom = ini.ReadString("Multiplayer", "LastRoom", "0");
  FServerPort = ini.ReadString("Server", "ServerPort", "56789");
  FMasterServerAddress = ini.ReadString("Server", "MasterServerAddressNew", DEFAULT_MASTER_SERVER_ADDRESS);
  FMasterAnnounceInterval = ini.ReadInteger("Server", "MasterServerAnnounceInterval", 180);
  FAnnounceServer = ini.ReadBool("Server", "AnnounceDedicatedServer", true);
  FServerName = ini.ReadString("Server", "ServerName", "Vesk Morvik Server");
  FMaxRooms = ini.ReadInteger("Server", "MaxRooms", 16);
  FAutoKickTimeout = ini.ReadInteger("Server", "AutoKickTimeout", 20);
  FPingInterval = ini.ReadInteger("Server", "PingMeasurementInterval", 1000);
  FHTMLStatusFile = ini.ReadString("Server", "HTMLStatusFile", "Vesk_Morvik_Server_Status.html");
  FServerWelcomeMessage = ini.ReadString("Server", "WelcomeMessage", "");

  // Reached only when every read succeeded. It also drops any pending save, since the fields now
  // mirror the file and unsaved setter changes have been overwritten.
  FNeedsSave = false;
  return exists;
}

void TGameSettings::SaveToINI(const std::string& FileName) {
  TMemIniFile ini(FileName);

  ini.WriteInteger("GFX", "Brightness", FBrightness);
  ini.WriteBool("GFX", "AlphaShadows", FAlphaShadows);
  ini.WriteBool("Game", "Autosave", FAutosave);
  ini.WriteInteger("Game", "ScrollSpeed", FScrollSpeed);
  WriteText(ini, "Game", "Locale", FLocale);
  ini.WriteInteger("Game", "SpeedPace", FSpeedPace);
  ini.WriteInteger("Game", "SpeedMedium", FSpeedMedium);
  ini.WriteInteger("Game", "SpeedFast", FSpeedFast);
  ini.WriteInteger("Game", "SpeedVeryFast", FSpeedVeryFast);
  ini.WriteFloat("SFX", "SFXVolume", FSoundFXVolume);
  ini.WriteFloat("SFX", "MusicVolume", FMusicVolume);
  ini.WriteBool("SFX", "MusicDisabled", FMusicOff);
  ini.WriteBool("SFX", "ShuffleEnabled", FShuffleOn);
  if constexpr (INI_HITPOINT_RESTORE) ini.WriteInteger("Fights", "HitPointRestorePace", FHitPointRestorePace);
  WriteText(ini, "Multiplayer", "Name", FMultiplayerName);
  WriteText(ini, "Multiplayer", "LastIP", FLastIP);
  WriteText(ini, "Multiplayer", "LastPort", FLastPort);
  WriteText(ini, "Multiplayer", "LastRoom", FLastRoom);
  WriteText(ini, "Server", "ServerName", FServerName);
  WriteText(ini, "Server", "WelcomeMessage", FServerWelcomeMessage);
  WriteText(ini, "Server", "ServerPort", FServerPort);
  ini.WriteBool("Server", "AnnounceDedicatedServer", FAnnounceServer);
  ini.WriteInteger("Server", "MaxRooms", FMaxRooms);
  WriteText(ini, "Server", "HTMLStatusFile", FHTMLStatusFile);
  ini.WriteInteger("Server", "MasterServerAnnounceInterval", FMasterAnnounceInterval);
  WriteText(ini, "Server", "MasterServerAddressNew", FMasterServerAddress);
  ini.WriteInteger("Server", "AutoKickTimeout", FAutoKickTimeout);
  ini.WriteInteger("Server", "PingMeasurementInterval", FPingInterval);

  // The writes above change only the copy in memory; this call puts them into the file. If it
  // raises, the next line is skipped and a raised FNeedsSave stays up, so a later SaveSettings
  // tries again.
  ini.UpdateFile();
  FNeedsSave = false;
}

void TGameSettings::SetLocale(const std::string& aLocale) {
  const std::string code = aLocale.substr(0, MAX_LOCALE_LENGTH);
  // Without a locale list every code counts as unknown. The fallback replaces the stored code, so
  // the next save writes the default over an unknown one. FNeedsSave is left alone here, unlike in
  // the setters below.
  FLocale = (fLocales && fLocales->GetIDFromCode(code) != -1) ? code : DEFAULT_LOCALE;
}

// Expr is pasted into the body and can use the parameter aValue. A comma in it must stand inside
// parentheses, or the preprocessor takes it for a further argument.
#define QZ_SETTER(Name, Type, Field, Expr) \
  void TGameSettings::Name(Type aValue) {  \
    Field = Expr;                          \
    FNeedsSave = true;                     \
  }

// Brightness and the two volumes are limited on the way in, so a brightness of 35 is stored as 20;
// the others are stored as given.
QZ_SETTER(SetAutosave, bool, FAutosave, aValue)
QZ_SETTER(SetBrightness, uint8_t, FBrightness, aValue > 20 ? uint8_t(20) : aValue)
QZ_SETTER(SetScrollSpeed, uint8_t, FScrollSpeed, aValue)
QZ_SETTER(SetAlphaShadows, bool, FAlphaShadows, aValue)
QZ_SETTER(SetMusicOff, bool, FMusicOff, aValue)
QZ_SETTER(SetShuffleOn, bool, FShuffleOn, aValue)
QZ_SETTER(SetMusicVolume, float, FMusicVolume, ClampVolume(aValue))
QZ_SETTER(SetSoundFXVolume, float, FSoundFXVolume, ClampVolume(aValue))
QZ_SETTER(SetMultiplayerName, const std::string&, FMultiplayerName, aValue)
QZ_SETTER(SetLastIP, const std::string&, FLastIP, aValue)
QZ_SETTER(SetLastPort, const std::string&, FLastPort, aValue)
QZ_SETTER(SetLastRoom, const std::string&, FLastRoom, aValue)
QZ_SETTER(SetServerPort, const std::string&, FServerPort, aValue)
QZ_SETTER(SetMasterServerAddress, const std::string&, FMasterServerAddress, aValue)
QZ_SETTER(SetServerName, const std::string&, FServerName, aValue)
QZ_SETTER(SetMasterAnnounceInterval, int32_t, FMasterAnnounceInterval, aValue)
QZ_SETTER(SetAnnounceServer, bool, FAnnounceServer, aValue)
QZ_SETTER(SetMaxRooms, int32_t, FMaxRooms, aValue)
QZ_SETTER(SetAutoKickTimeout, int32_t, FAutoKickTimeout, aValue)
QZ_SETTER(SetPingInterval, int32_t, FPingInterval, aValue)
QZ_SETTER(SetHTMLStatusFile, const std::string&, FHTMLStatusFile, aValue)
QZ_SETTER(SetServerWelcomeMessage, const std::string&, FServerWelcomeMessage, aValue)

#undef QZ_SETTER

// Display settings.

TMainSettings::TMainSettings() {
  LoadFromINI(SettingsPath());
  FNeedsSave = false;
  // The null test lets these settings be created before the log exists.
  if (fLog) fLog->AppendLog(std::string("Global settings loaded from ") + SETTINGS_FILE);
}

TMainSettings::~TMainSettings() noexcept(false) {
  // An exception that leaves a destructor during unwinding ends the program through
  // std::terminate, so a failed write may propagate only when no other exception is in flight.
  if (std::uncaught_exceptions() == 0) {
    SaveToINI(SettingsPath());
    return;
  }
  try {
    SaveToINI(SettingsPath());
  } catch (const Exception&) {
    // Already unwinding from another failure: that one is the one to report.
  }
}

void TMainSettings::SetFullScreen(bool aValue) {
  FFullScreen = aValue;
  FNeedsSave = true;
}

void TMainSettings::SetResolution(TScreenRes Value) {
  FResolution = Value;
  FNeedsSave = true;
}

// Setter changes not yet saved are lost: the load overwrites the fields and then clears
// FNeedsSave.
void TMainSettings::ReloadSettings() { LoadFromINI(SettingsPath()); }

void TMainSettings::SaveSettings(bool aForce) {
  if (FNeedsSave || aForce) SaveToINI(SettingsPath());
}

bool TMainSettings::LoadFromINI(const std::string& FileName) {
  const bool existed = FileExists(FileName);
  const TMemIniFile ini(FileName);
  FFullScreen = ini.ReadBool("GFX", "FullScreen", false);
  FVSync = ini.ReadBool("GFX", "VSync", true);
  // The fields are 16 bits signed, so a width of 40000 ends the load here, with FullScreen and
  // VSync already new and the whole resolution still old.
  FResolution.Width = RangeCheck<int16_t>(ini.ReadInteger("GFX", "ResolutionWidth", 1024));
  FResolution.Height = RangeCheck<int16_t>(ini.ReadInteger("GFX", "ResolutionHeight", 768));
  FResolution.RefRate = RangeCheck<int16_t>(ini.ReadInteger("GFX", "RefreshRate", 60));
  FNeedsSave = false;
  return existed;
}

void TMainSettings::SaveToINI(const std::string& FileName) {
  // Starting from the file's present content keeps the keys of TGameSettings, two of which,
  // Brightness and AlphaShadows, share section GFX.
  TMemIniFile ini(FileName);
  ini.WriteBool("GFX", "FullScreen", FFullScreen);
  // VSync has no setter, so this writes back the value of the last load.
  ini.WriteBool("GFX", "VSync", FVSync);
  ini.WriteInteger("GFX", "ResolutionWidth", FResolution.Width);
  ini.WriteInteger("GFX", "ResolutionHeight", FResolution.Height);
  ini.WriteInteger("GFX", "RefreshRate", FResolution.RefRate);
  ini.UpdateFile();
  FNeedsSave = false;
}
