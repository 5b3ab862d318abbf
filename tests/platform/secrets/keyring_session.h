// A private session bus with an unlocked gnome-keyring on it, for the tests
// of the Secret Service backend. The bus offers no service activation, so
// nothing but this keyring can answer, and the user's own keyring is never
// touched. Must be started before the process first talks to the session bus.
#pragma once

#include <gio/gio.h>

#include <string>

namespace kova_test {

class keyring_session {
  public:
    keyring_session();
    ~keyring_session();
    keyring_session(const keyring_session&) = delete;
    keyring_session& operator=(const keyring_session&) = delete;

    // Ends the keyring daemon (the bus stays), to see callers fail.
    void stop_keyring();

  private:
    GSubprocess* bus_ = nullptr;
    GSubprocess* keyring_ = nullptr;
    GDBusConnection* connection_ = nullptr;
};

}  // namespace kova_test
