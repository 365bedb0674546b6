// The few facts about the system we are built for that plain logic decides on.
#pragma once

namespace common::platform {

// Windows file-name rules apply to names that become directories (reserved characters, device
// names, dropped trailing dots and spaces).
#if defined(_WIN32)
inline constexpr bool kWindowsFileNames = true;
#else
inline constexpr bool kWindowsFileNames = false;
#endif

}  // namespace common::platform
