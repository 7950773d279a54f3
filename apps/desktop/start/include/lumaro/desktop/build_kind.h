// Whether the program being compiled is a development build: the program's build defines
// LUMARO_DEVELOPMENT_BUILD for its entry (on in the dev and asan presets, off in release).
// Include it only in a program's entry, the one place that hands the flag to run_app.
#pragma once

namespace lumaro::desktop {

#ifdef LUMARO_DEVELOPMENT_BUILD
inline constexpr bool DEVELOPMENT_BUILD = true;
#else
inline constexpr bool DEVELOPMENT_BUILD = false;
#endif

}  // namespace lumaro::desktop
