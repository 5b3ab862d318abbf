// Connects the store to what it keeps outside its file, when the application
// composes its services at start-up: the folders on disk of deleted accounts
// and messages (through VKOPathUtility), and account credentials, which live
// in the process's platform credential store (the desktop's Secret Service).
#pragma once

#include <functional>

// Runs keyring work somewhere other than the store's writer thread.
using VKOKeyringRunner = std::function<void(std::function<void()>)>;

// Called once at start-up, before the store opens. Keyring writes run on
// `keyring` (a serial queue of their own when none is given), so no D-Bus
// round trip or unlock prompt ever holds up the store's writer.
void install_store_hooks(VKOKeyringRunner keyring = {});
