#pragma once

namespace platform {

// Makes GIO's process-wide defaults (the settings backend, the proxy
// resolver, the network monitor) on the calling thread. Called on the main
// thread before other threads start: GLib makes each default while holding a
// lock, and some of them make another on the way (the proxy resolver reads
// its settings), so two threads each making one can wait for the other for
// ever, which froze the program at start-up now and then.
void make_gio_defaults();

}  // namespace platform
