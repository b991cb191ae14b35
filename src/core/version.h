// Program identity texts.
#pragma once

inline constexpr const char* kDisplayName = "Velmora";
inline constexpr const char* kVersion = "4.2.3";
extern const char* const kBuildDate;  // fixed when the build tree is configured
