/*
 * Provides a credential store in memory and one that always fails, and holds the store the whole
 * process uses. That one is created on first use unless another was set, and is then handed out
 * until it is replaced. Callers share ownership, so a replaced store lives on until its last user
 * lets go.
 */
#include "platform/secrets/credential_store.h"

#include <map>
#include <mutex>

namespace platform {

namespace {

class memory_credential_store final : public credential_store {
  public:
    std::optional<account_credentials> read(std::string_view zguid) override {
        std::lock_guard lock(mutex_);
        auto it = items_.find(zguid);
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }

    void write(std::string_view zguid, const account_credentials& credentials) override {
        std::lock_guard lock(mutex_);
        items_.insert_or_assign(std::string(zguid), credentials);
    }

    void remove(std::string_view zguid) override {
        std::lock_guard lock(mutex_);
        auto it = items_.find(zguid);
        if (it != items_.end()) items_.erase(it);
    }

  private:
    std::mutex mutex_;
    // The transparent std::less<> lets find() take a string_view without building a std::string
    // for each lookup.
    std::map<std::string, account_credentials, std::less<>> items_;
};

class unavailable_credential_store final : public credential_store {
  public:
    explicit unavailable_credential_store(std::string reason) : reason_(std::move(reason)) {}

    std::optional<account_credentials> read(std::string_view) override { fail(); }
    void write(std::string_view, const account_credentials&) override { fail(); }
    void remove(std::string_view) override { fail(); }

  private:
    // Being noreturn, it lets read() end without a return value.
    [[noreturn]] void fail() const { throw credential_store_error(reason_); }

    std::string reason_;
};

std::mutex g_current_mutex;
std::shared_ptr<credential_store> g_current;

}  // namespace

std::shared_ptr<credential_store> make_memory_credential_store() {
    return std::make_shared<memory_credential_store>();
}

std::shared_ptr<credential_store> make_unavailable_credential_store(std::string reason) {
    return std::make_shared<unavailable_credential_store>(std::move(reason));
}

std::shared_ptr<credential_store> current_credential_store() {
    std::lock_guard lock(g_current_mutex);
    // Created under the lock, so threads that ask for the first time together get the same store.
    if (!g_current) g_current = make_secret_service_credential_store();
    return g_current;
}

void set_current_credential_store(std::shared_ptr<credential_store> store) {
    std::lock_guard lock(g_current_mutex);
    // After a null, the next current_credential_store() call creates a new Secret Service store.
    g_current = std::move(store);
}

}  // namespace platform
