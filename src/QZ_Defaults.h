// Definitions the whole code base shares. Only what this system reads is carried.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* NET_PROTOCOL_REVISON = "r3392";
inline constexpr const char* GAME_REVISION = "r3728";
inline constexpr const char* GAME_VERSION = "Quennet TEST SERVER r3728";
inline constexpr const char* SETTINGS_FILE = "Vesk_Morvik_Settings.ini";

// The executable's folder with a trailing delimiter; set once by the console event handler.
extern std::string ExeDir;

inline constexpr bool CUSTOM_RANDOM = true;
inline constexpr bool INI_HITPOINT_RESTORE = false;
inline constexpr int32_t DEFAULT_HITPOINT_RESTORE = 100;
inline constexpr int32_t DEL_LOGS_OLDER_THAN = 14;
inline constexpr int32_t DIRCURSORNARADIUS = 15;

// Colours are $AABBGGRR: red in the least significant byte.
inline constexpr uint32_t ICGREEN = 0xFF00C000;
inline constexpr uint32_t ICYELLOW = 0xFF07FFFF;
inline constexpr uint32_t ICORANGE = 0xFF0099FF;
inline constexpr uint32_t ICRED = 0xFF0707FF;
inline constexpr uint32_t ICWHITE = 0xFFFFFFFF;

struct TScreenRes {
  int16_t Width;
  int16_t Height;
  int16_t RefRate;
};
