// The process-wide appearance flag: true while the application looks dark.
// Written on the main thread when the appearance is read at start-up and
// whenever it changes (before the change is announced); read from any thread
// by whatever builds pages.
#pragma once

#include <atomic>

inline std::atomic<bool> global_dark_mode{false};
