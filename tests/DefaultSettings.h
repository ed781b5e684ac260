// The settings file that the forced start-up save writes when there was none.
#pragma once

#include <string>

// Holds one INI text of five sections, separated by blank lines and with none after the last, so a
// byte-for-byte comparison also checks section order and spacing; being inline, it stays one
// object however many tests include it.
inline const std::string DEFAULT_SETTINGS_FILE =
    "[GFX]\nBrightness=1\nAlphaShadows=1\n\n"
    "[Game]\nAutosave=1\nScrollSpeed=10\nLocale=eng\nSpeedPace=100\nSpeedMedium=3\nSpeedFast=6\n"
    "SpeedVeryFast=10\n\n"
    "[SFX]\nSFXVolume=0.5\nMusicVolume=0.5\nMusicDisabled=0\nShuffleEnabled=0\n\n"
    "[Multiplayer]\nName=NoName\nLastIP=127.0.0.1\nLastPort=56789\nLastRoom=0\n\n"
    "[Server]\nServerName=Vesk Morvik Server\nServerPort=56789\nAnnounceDedicatedServer=1\n"
    "MaxRooms=16\nHTMLStatusFile=Vesk_Morvik_Server_Status.html\nMasterServerAnnounceInterval=180\n"
    "MasterServerAddressNew=http://master.invalid/\nAutoKickTimeout=20\nPingMeasurementInterval=1000\n";
