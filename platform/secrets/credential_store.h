// Secure storage of account credentials: one item per account, keyed by the
// account's zguid, holding the archived authorization session and the
// refresh token. The desktop's Secret Service keeps them encrypted; unit
// tests swap in the in-memory backend. There is deliberately no plain-file
// backend: when no Secret Service answers, every call fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct account_credentials {
    // The archived authorization session (see platform/google/authorization_archive.h).
    std::vector<std::uint8_t> token_data;
    std::string token_refresh;
    // The current access token (short-lived); empty when none.
    std::string token_access;

    bool operator==(const account_credentials&) const = default;
};

// A credential store could not be reached or refused the request. The text
// names the backend and the cause, never a credential.
class credential_store_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class credential_store {
  public:
    virtual ~credential_store() = default;

    // The account's item, or nothing when the account has none.
    virtual std::optional<account_credentials> read(std::string_view zguid) = 0;
    // Creates or replaces the account's item.
    virtual void write(std::string_view zguid, const account_credentials& credentials) = 0;
    // Removes the account's item; removing an item that does not exist is no failure.
    virtual void remove(std::string_view zguid) = 0;
    // Whether one of this store's calls has shown a prompt (an unlock
    // dialog) and is not over: the user may still answer it, or the keyring
    // is doing what they allowed. A caller's wait meanwhile is no hang.
    virtual bool prompt_open() const { return false; }
};

// The store on the session bus's Secret Service (gnome-keyring, KWallet...),
// items of the schema "org.kova.Account" in the default collection. A call
// that gets no answer within `limit` while the keyring shows no prompt (a
// hanging daemon) is given up and fails; a prompt the keyring shows (an
// unlock dialog) is waited for until the user answers or dismisses it, and
// the store reports it through prompt_open() meanwhile.
std::shared_ptr<credential_store> make_secret_service_credential_store(
    std::chrono::milliseconds limit = std::chrono::seconds(20));

// A store that keeps items in this process's memory only; for tests.
std::shared_ptr<credential_store> make_memory_credential_store();

// A store for a session whose Secret Service does not answer: every call
// fails at once with `reason`, so no request waits on a dead bus name and
// nothing falls back to a plain file.
std::shared_ptr<credential_store> make_unavailable_credential_store(std::string reason);

// Asks, without blocking, whether the session's Secret Service answers
// within `timeout_ms` (a daemon the bus can start counts once it runs).
// `done` runs once on the thread whose default main context is current at
// the call, with an empty text when it answered and the cause otherwise.
void probe_secret_service(int timeout_ms, std::function<void(std::string failure)> done);

// The store the process uses: the Secret Service store unless one was set.
std::shared_ptr<credential_store> current_credential_store();
// Replaces the process-wide store (tests install the in-memory one); null
// goes back to the Secret Service store.
void set_current_credential_store(std::shared_ptr<credential_store> store);

}  // namespace platform
