// The settings file beside the executable and the game settings it holds. The dedicated
// server reads only section Server; the game's own keys are carried through load and save.
#pragma once

#include <cstdint>
#include <string>

#include "QZ_CommonEvents.h"
#include "QZ_Defaults.h"

// The master server's base address; an address under a reserved domain that never resolves,
// so that a server nobody configured announces nowhere. Operators set MasterServerAddressNew.
inline constexpr const char* DEFAULT_MASTER_SERVER_ADDRESS = "http://master.invalid/";

class TGameSettings {
 public:
  // Loads ExeDir + SETTINGS_FILE (every default when it is missing) and logs the load. A
  // failed load is the constructor's failure and writes nothing.
  TGameSettings();
  // Writes every setting back to the file; nothing in the server destroys the object.
  virtual ~TGameSettings();
  TGameSettings(const TGameSettings&) = delete;
  TGameSettings& operator=(const TGameSettings&) = delete;

  // Writes the file when a setter changed something since the last load or save, or always
  // with aForce.
  void SaveSettings(bool aForce = false);
  // Loads the file again and logs "Game settings loaded from Vesk_Morvik_Settings.ini": to the
  // log itself, or through aLog when one is given (a running server, which must not stop for
  // a log that cannot be written).
  void ReloadSettings(const TGetStrProc& aLog = nullptr);
  // Returns whether the file existed when the load began. Stops at the first value that does
  // not fit its field: the keys read before it keep their new values.
  bool LoadFromINI(const std::string& FileName);
  // Rewrites the file from its present state with every key set; other keys, sections and
  // comments stay where they are.
  void SaveToINI(const std::string& FileName);
  // Takes aLocale when the locale list knows it, else the default locale.
  void SetLocale(const std::string& aLocale);

  bool NeedsSave() const { return FNeedsSave; }

  bool Autosave() const { return FAutosave; }
  uint8_t Brightness() const { return FBrightness; }
  uint8_t ScrollSpeed() const { return FScrollSpeed; }
  bool AlphaShadows() const { return FAlphaShadows; }
  const std::string& Locale() const { return FLocale; }
  bool MusicOff() const { return FMusicOff; }
  bool ShuffleOn() const { return FShuffleOn; }
  float MusicVolume() const { return FMusicVolume; }
  float SoundFXVolume() const { return FSoundFXVolume; }
  uint16_t SpeedPace() const { return FSpeedPace; }
  uint16_t SpeedMedium() const { return FSpeedMedium; }
  uint16_t SpeedFast() const { return FSpeedFast; }
  uint16_t SpeedVeryFast() const { return FSpeedVeryFast; }
  const std::string& MultiplayerName() const { return FMultiplayerName; }
  const std::string& LastIP() const { return FLastIP; }
  const std::string& LastPort() const { return FLastPort; }
  const std::string& LastRoom() const { return FLastRoom; }
  const std::string& ServerPort() const { return FServerPort; }
  const std::string& MasterServerAddress() const { return FMasterServerAddress; }
  const std::string& ServerName() const { return FServerName; }
  int32_t MasterAnnounceInterval() const { return FMasterAnnounceInterval; }
  bool AnnounceServer() const { return FAnnounceServer; }
  int32_t MaxRooms() const { return FMaxRooms; }
  int32_t AutoKickTimeout() const { return FAutoKickTimeout; }
  int32_t PingInterval() const { return FPingInterval; }
  const std::string& HTMLStatusFile() const { return FHTMLStatusFile; }
  const std::string& ServerWelcomeMessage() const { return FServerWelcomeMessage; }

  // Each setter stores its value and marks the settings for saving, also when unchanged.
  void SetAutosave(bool aValue);
  void SetBrightness(uint8_t aValue);  // clamped to 0..20
  void SetScrollSpeed(uint8_t aValue);
  void SetAlphaShadows(bool aValue);
  void SetMusicOff(bool aValue);
  void SetShuffleOn(bool aValue);
  void SetMusicVolume(float aValue);    // clamped to 0..1, not-a-number gives 0
  void SetSoundFXVolume(float aValue);  // clamped to 0..1, not-a-number gives 0
  void SetMultiplayerName(const std::string& aValue);
  void SetLastIP(const std::string& aValue);
  void SetLastPort(const std::string& aValue);
  void SetLastRoom(const std::string& aValue);
  void SetServerPort(const std::string& aValue);
  void SetMasterServerAddress(const std::string& aValue);
  void SetServerName(const std::string& aValue);
  void SetMasterAnnounceInterval(int32_t eValue);
  void SetAnnounceServer(bool aValue);
  void SetMaxRooms(int32_t eValue);
  void SetAutoKickTimeout(int32_t aValue);
  void SetPingInterval(int32_t aValue);
  void SetHTMLStatusFile(const std::string& eValue);
  void SetServerWelcomeMessage(const std::string& aValue);

 private:
  bool FNeedsSave = false;
  bool FAutosave = false;
  uint8_t FBrightness = 0;
  uint8_t FScrollSpeed = 0;
  bool FAlphaShadows = false;
  std::string FLocale;
  bool FMusicOff = false;
  bool FShuffleOn = false;
  float FMusicVolume = 0;
  float FSoundFXVolume = 0;
  uint16_t FSpeedPace = 0;
  uint16_t FSpeedMedium = 0;
  uint16_t FSpeedFast = 0;
  uint16_t FSpeedVeryFast = 0;
  std::string FMultiplayerName;
  std::string FLastIP;
  std::string FLastPort;
  std::string FLastRoom;
  std::string FServerPort;
  std::string FMasterServerAddress;
  std::string FServerName;
  int32_t FMasterAnnounceInterval = 0;
  int32_t FMaxRooms = 0;
  int32_t FAutoKickTimeout = 0;
  int32_t FPingInterval = 0;
  bool FAnnounceServer = false;
  std::string FHTMLStatusFile;
  std::string FServerWelcomeMessage;
  uint16_t FHitPointRestorePace = 0;
};

// The display settings of the game that shares the code base: five keys of section GFX in the
// same settings file, read and written by the same conventions. Nothing in the server creates
// one.
class TMainSettings {
 public:
  // Loads ExeDir + SETTINGS_FILE and logs "Global settings loaded from ..."; a failed load is
  // the constructor's failure and nothing is written.
  TMainSettings();
  // Writes the five keys whether or not anything changed. A failure to write propagates,
  // unless the object is destroyed while another failure is already on its way.
  virtual ~TMainSettings() noexcept(false);
  TMainSettings(const TMainSettings&) = delete;
  TMainSettings& operator=(const TMainSettings&) = delete;

  bool FullScreen() const { return FFullScreen; }
  void SetFullScreen(bool aValue);
  TScreenRes Resolution() const { return FResolution; }
  // Stored unchecked.
  void SetResolution(TScreenRes Value);
  bool VSync() const { return FVSync; }

  // Loads again, without a log entry.
  void ReloadSettings();
  // Saves when a setter has run since the last load or save, or when aForce is true.
  void SaveSettings(bool aForce = false);
  // Whether the file existed. Stops at the first key that does not fit its field, with the keys
  // before it loaded; FNeedsSave is then left as it was.
  bool LoadFromINI(const std::string& FileName);
  // Sets the five keys in the file as it now stands and writes it back; everything else in it
  // stays where it is.
  void SaveToINI(const std::string& FileName);

 private:
  bool FNeedsSave = false;
  bool FFullScreen = false;
  TScreenRes FResolution{};
  bool FVSync = false;
};
