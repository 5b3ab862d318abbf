// The Secret Service backend. The item's secret is a small JSON document
// (format version, token data in base64, refresh token) so that both
// credentials of an account travel in one encrypted item.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/secrets/credential_store.h"

namespace platform {

namespace {

constexpr int kItemVersion = 1;

const SecretSchema* account_schema() {
    static const SecretSchema schema = {
        "org.kova.Account",
        SECRET_SCHEMA_NONE,
        {{"zguid", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}

struct error_free {
    void operator()(GError* e) const { g_error_free(e); }
};
using error_ptr = std::unique_ptr<GError, error_free>;

struct secret_free {
    void operator()(gchar* s) const { secret_password_free(s); }
};
using secret_ptr = std::unique_ptr<gchar, secret_free>;

struct gfree {
    void operator()(void* p) const { g_free(p); }
};

// Gives one keyring call a time limit: a daemon that hangs, or an unlock
// prompt nobody answers, must not hold the caller forever.
class deadline {
  public:
    explicit deadline(std::chrono::milliseconds limit)
        : cancellable_(g_cancellable_new()), limit_(limit), watcher_([this](std::stop_token stop) {
              std::mutex mutex;
              std::unique_lock lock(mutex);
              std::condition_variable_any wake;
              if (!wake.wait_for(lock, stop, limit_, [&] { return stop.stop_requested(); }))
                  g_cancellable_cancel(cancellable_.get());
          }) {}

    GCancellable* cancellable() const { return cancellable_.get(); }
    bool expired() const { return g_cancellable_is_cancelled(cancellable_.get()); }
    std::chrono::milliseconds limit() const { return limit_; }

  private:
    struct unref {
        void operator()(GCancellable* c) const { g_object_unref(c); }
    };
    std::unique_ptr<GCancellable, unref> cancellable_;
    std::chrono::milliseconds limit_;
    std::jthread watcher_;  // last: it stops before the cancellable goes
};

[[noreturn]] void fail(std::string_view what, const error_ptr& error, const deadline& limit) {
    std::string text = "Secret Service: cannot ";
    text += what;
    text += ": ";
    if (limit.expired()) {
        text += "the keyring did not answer within " +
                std::to_string(std::chrono::ceil<std::chrono::seconds>(limit.limit()).count()) +
                " s";
    } else if (error) {
        text += error->message;
    } else {
        // libsecret reports a dismissed unlock prompt with no error at all.
        text += "the keyring is locked";
    }
    throw credential_store_error(text);
}

void check_zguid(std::string_view zguid) {
    if (zguid.empty())
        throw credential_store_error("Secret Service: an account item needs a zguid");
}

std::string encode_item(const account_credentials& credentials) {
    std::unique_ptr<gchar, gfree> data(
        g_base64_encode(credentials.token_data.data(), credentials.token_data.size()));
    nlohmann::json item = {
        {"version", kItemVersion},
        {"token_data", std::string(data.get())},
        {"token_refresh", credentials.token_refresh},
    };
    if (!credentials.token_access.empty()) item["token_access"] = credentials.token_access;
    return item.dump();
}

account_credentials decode_item(const char* secret) {
    auto item = nlohmann::json::parse(secret, nullptr, false);
    if (!item.is_object() || !item.contains("version") || !item["version"].is_number_integer() ||
        !item.contains("token_data") || !item["token_data"].is_string() ||
        !item.contains("token_refresh") || !item["token_refresh"].is_string()) {
        throw credential_store_error("Secret Service: the account item is damaged");
    }
    if (item["version"].get<int>() != kItemVersion) {
        throw credential_store_error("Secret Service: the account item has an unknown version");
    }
    const auto& b64 = item["token_data"].get_ref<const std::string&>();
    gsize length = 0;
    std::unique_ptr<guchar, gfree> bytes(g_base64_decode(b64.c_str(), &length));
    account_credentials credentials;
    credentials.token_data.assign(bytes.get(), bytes.get() + length);
    credentials.token_refresh = item["token_refresh"].get<std::string>();
    if (item.contains("token_access") && item["token_access"].is_string())
        credentials.token_access = item["token_access"].get<std::string>();
    return credentials;
}

class secret_service_credential_store final : public credential_store {
  public:
    explicit secret_service_credential_store(std::chrono::milliseconds limit) : limit_(limit) {}

    std::optional<account_credentials> read(std::string_view zguid) override {
        check_zguid(zguid);
        std::string key(zguid);
        GError* raw = nullptr;
        deadline limit(limit_);
        secret_ptr secret(secret_password_lookup_sync(account_schema(), limit.cancellable(), &raw,
                                                      "zguid", key.c_str(), nullptr));
        error_ptr error(raw);
        if (error) fail("read the account item", error, limit);
        if (!secret) return std::nullopt;
        return decode_item(secret.get());
    }

    void write(std::string_view zguid, const account_credentials& credentials) override {
        check_zguid(zguid);
        std::string key(zguid);
        std::string label = "Kova account " + key;
        std::string secret = encode_item(credentials);
        GError* raw = nullptr;
        deadline limit(limit_);
        gboolean stored = secret_password_store_sync(
            account_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
            limit.cancellable(), &raw, "zguid", key.c_str(), nullptr);
        error_ptr error(raw);
        if (!stored || error) fail("write the account item", error, limit);
    }

    void remove(std::string_view zguid) override {
        check_zguid(zguid);
        std::string key(zguid);
        GError* raw = nullptr;
        deadline limit(limit_);
        secret_password_clear_sync(account_schema(), limit.cancellable(), &raw, "zguid",
                                   key.c_str(), nullptr);
        error_ptr error(raw);
        if (error) fail("remove the account item", error, limit);
    }

  private:
    std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<credential_store> make_secret_service_credential_store(
    std::chrono::milliseconds limit) {
    return std::make_shared<secret_service_credential_store>(limit);
}

}  // namespace platform
