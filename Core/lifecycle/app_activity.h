// Posted on the default notification centre, on the main thread, when the
// application's windows lose or regain the user's focus as a whole.
#pragma once

#include <string_view>

inline constexpr std::string_view app_will_resign_active_noty = "app_will_resign_active";
inline constexpr std::string_view app_did_become_active_noty = "app_did_become_active";
