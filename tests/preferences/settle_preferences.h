// The shared preference store saves and announces on queues of its own.
#pragma once

#include "Core/preferences/preference_data.h"

namespace kova_test {

// Lets the shared store's queued saves and notifications run now: left
// pending at the end of a test program, they would run while the process
// tears its statics down.
inline void settle_preferences() {
    auto& prefs = VKOPreferenceData::shared();
    prefs.queue.sync([] {});
    prefs.queue_save.sync([] {});
    prefs.queue_noty.sync([] {});
}

}  // namespace kova_test
