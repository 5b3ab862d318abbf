// A private session bus, by default with an unlocked gnome-keyring on it, for
// the tests of the Secret Service backend and of the program. The bus offers
// no service activation, so nothing but this keyring can answer, and the
// user's own keyring is never touched. The constructor points this process's
// DBUS_SESSION_BUS_ADDRESS at it: start it before the process first talks to
// the session bus.
#pragma once

#include <gio/gio.h>

#include <map>
#include <string>
#include <vector>

namespace kova_test {

class keyring_session {
  public:
    // With `activation` the bus starts the session services installed on the
    // machine on demand; they run with this process's environment, so their
    // files stay below the test's HOME.
    explicit keyring_session(bool with_keyring = true, bool activation = false);
    ~keyring_session();
    keyring_session(const keyring_session&) = delete;
    keyring_session& operator=(const keyring_session&) = delete;

    // Ends the keyring daemon (the bus stays), to see callers fail.
    void stop_keyring();
    // Stops the keyring daemon without ending it: it keeps its bus name and
    // answers nothing, as a daemon that hangs.
    void freeze_keyring();
    // Locks the default collection: writing to it then needs an unlock
    // prompt, which this bus cannot show.
    void lock_default_collection();
    // The attributes of each stored item whose attributes include `match`,
    // read as any program on the session may read them.
    using attributes = std::map<std::string, std::string>;
    std::vector<attributes> items(const attributes& match) const;
    // Deletes those items through the Secret Service, as a user clearing
    // them in a keyring manager does; returns how many went.
    std::size_t clear_items(const attributes& match);
    // The bus's address, for child processes.
    const std::string& address() const { return address_; }

  private:
    GSubprocess* bus_ = nullptr;
    GSubprocess* keyring_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    bool frozen_ = false;
    std::string address_;
};

}  // namespace kova_test
