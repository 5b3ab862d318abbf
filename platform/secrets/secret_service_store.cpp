// The Secret Service backend. The item's secret is a small JSON document
// (format version, token data in base64, refresh token) so that both
// credentials of an account travel in one encrypted item.
#include <libsecret/secret.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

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

[[noreturn]] void fail(std::string_view what, const error_ptr& error) {
    std::string text = "Secret Service: cannot ";
    text += what;
    text += ": ";
    text += error ? error->message : "unknown failure";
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
    std::optional<account_credentials> read(std::string_view zguid) override {
        check_zguid(zguid);
        std::string key(zguid);
        GError* raw = nullptr;
        secret_ptr secret(secret_password_lookup_sync(account_schema(), nullptr, &raw, "zguid",
                                                      key.c_str(), nullptr));
        error_ptr error(raw);
        if (error) fail("read the account item", error);
        if (!secret) return std::nullopt;
        return decode_item(secret.get());
    }

    void write(std::string_view zguid, const account_credentials& credentials) override {
        check_zguid(zguid);
        std::string key(zguid);
        std::string label = "Kova account " + key;
        std::string secret = encode_item(credentials);
        GError* raw = nullptr;
        gboolean stored = secret_password_store_sync(account_schema(), SECRET_COLLECTION_DEFAULT,
                                                     label.c_str(), secret.c_str(), nullptr, &raw,
                                                     "zguid", key.c_str(), nullptr);
        error_ptr error(raw);
        if (!stored || error) fail("write the account item", error);
    }

    void remove(std::string_view zguid) override {
        check_zguid(zguid);
        std::string key(zguid);
        GError* raw = nullptr;
        secret_password_clear_sync(account_schema(), nullptr, &raw, "zguid", key.c_str(), nullptr);
        error_ptr error(raw);
        if (error) fail("remove the account item", error);
    }
};

}  // namespace

std::shared_ptr<credential_store> make_secret_service_credential_store() {
    return std::make_shared<secret_service_credential_store>();
}

}  // namespace platform
