// The Secret Service backend. The item's secret is a small JSON document
// (format version, token data in base64, refresh token) so that both
// credentials of an account travel in one encrypted item.
#include <libsecret/secret.h>

#include <atomic>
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

struct gfree {
    void operator()(void* p) const { g_free(p); }
};

// One keyring call: its time limit and the prompts it shows. The limit runs
// only while no prompt is open: a daemon that hangs must not hold the caller
// forever, but an unlock dialog is the user's to answer, however long that
// takes, and cancelling the call would close it under their hands. After a
// prompt the limit starts over for the rest of the call. From its first
// prompt until it ends, the call counts in its store's prompt_open(): the
// user may still answer, or the keyring is doing what they allowed.
class keyring_call {
  public:
    keyring_call(std::chrono::milliseconds limit, std::shared_ptr<std::atomic<int>> store_prompts)
        : cancellable_(g_cancellable_new()),
          limit_(limit),
          store_prompts_(std::move(store_prompts)),
          watcher_([this](std::stop_token stop) { watch(stop); }) {}
    ~keyring_call() {
        if (prompted()) --*store_prompts_;
    }
    keyring_call(const keyring_call&) = delete;
    keyring_call& operator=(const keyring_call&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }
    bool expired() const { return g_cancellable_is_cancelled(cancellable_.get()); }
    std::chrono::milliseconds limit() const { return limit_; }

    void prompt_opened() {
        std::lock_guard lock(mutex_);
        if (shown_++ == 0) ++*store_prompts_;
        ++open_;
        wake_.notify_all();
    }
    void prompt_closed() {
        std::lock_guard lock(mutex_);
        --open_;
        wake_.notify_all();
    }
    // Whether the keyring asked the user anything during this call.
    bool prompted() const {
        std::lock_guard lock(mutex_);
        return shown_ > 0;
    }

  private:
    void watch(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!wake_.wait_for(lock, stop, limit_, [&] { return open_ > 0; })) {
                if (stop.stop_requested()) return;
                lock.unlock();
                g_cancellable_cancel(cancellable_.get());
                return;
            }
            wake_.wait(lock, stop, [&] { return open_ == 0; });
            if (stop.stop_requested()) return;
        }
    }

    struct unref {
        void operator()(GCancellable* c) const { g_object_unref(c); }
    };
    std::unique_ptr<GCancellable, unref> cancellable_;
    std::chrono::milliseconds limit_;
    std::shared_ptr<std::atomic<int>> store_prompts_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    int open_ = 0;
    int shown_ = 0;
    std::jthread watcher_;  // last: it stops before what it watches goes
};

// The Secret Service proxy of one call, which tells the call when the
// service shows a prompt and when the prompt is done (answered, dismissed or
// cancelled).
struct KovaWatchedService {
    SecretService parent;
};
struct KovaWatchedServiceClass {
    SecretServiceClass parent_class;
};

GType kova_watched_service_get_type();
G_DEFINE_TYPE(KovaWatchedService, kova_watched_service, SECRET_TYPE_SERVICE)

constexpr const char* kCallKey = "kova-keyring-call";

keyring_call* call_of(SecretService* service) {
    return static_cast<keyring_call*>(g_object_get_data(G_OBJECT(service), kCallKey));
}

SecretServiceClass* parent_service_class() {
    return SECRET_SERVICE_CLASS(kova_watched_service_parent_class);
}

GVariant* watched_prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                              const GVariantType* return_type, GError** error) {
    keyring_call* call = call_of(self);
    if (call) call->prompt_opened();
    GVariant* result =
        parent_service_class()->prompt_sync(self, prompt, cancellable, return_type, error);
    if (call) call->prompt_closed();
    return result;
}

struct pending_prompt {
    keyring_call* call;
    GAsyncReadyCallback callback;
    gpointer user_data;
};

void on_watched_prompt_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<pending_prompt> pending(static_cast<pending_prompt*>(data));
    if (pending->call) pending->call->prompt_closed();
    pending->callback(source, result, pending->user_data);
}

void watched_prompt_async(SecretService* self, SecretPrompt* prompt,
                          const GVariantType* return_type, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data) {
    keyring_call* call = call_of(self);
    if (call) call->prompt_opened();
    parent_service_class()->prompt_async(self, prompt, return_type, cancellable,
                                         on_watched_prompt_done,
                                         new pending_prompt{call, callback, user_data});
}

void kova_watched_service_class_init(KovaWatchedServiceClass* klass) {
    klass->parent_class.prompt_sync = watched_prompt_sync;
    klass->parent_class.prompt_async = watched_prompt_async;
}

void kova_watched_service_init(KovaWatchedService*) {}

[[noreturn]] void fail(std::string_view what, const error_ptr& error, const keyring_call& limit) {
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

// The attributes of the account's item, for the calls that take a table.
struct attributes_unref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
std::unique_ptr<GHashTable, attributes_unref> item_attributes(const std::string& zguid) {
    std::unique_ptr<GHashTable, attributes_unref> table(
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("zguid"), g_strdup(zguid.c_str()));
    return table;
}

class secret_service_credential_store final : public credential_store {
  public:
    explicit secret_service_credential_store(std::chrono::milliseconds limit) : limit_(limit) {}

    std::optional<account_credentials> read(std::string_view zguid) override {
        check_zguid(zguid);
        constexpr std::string_view what = "read the account item";
        keyring_call call(limit_, prompts_);
        auto service = open(what, call);
        auto attributes = item_attributes(std::string(zguid));
        GError* raw = nullptr;
        SecretValue* value = secret_service_lookup_sync(service.get(), account_schema(),
                                                        attributes.get(), call.cancellable(), &raw);
        error_ptr error(raw);
        if (error) fail(what, error, call);
        if (!value) {
            // The item exists but stayed locked: its unlock prompt was
            // dismissed. That is no answer about the item, never "no item".
            if (call.prompted()) fail(what, error, call);
            return std::nullopt;
        }
        std::unique_ptr<SecretValue, value_unref> held(value);
        const char* text = secret_value_get_text(value);
        if (!text) throw credential_store_error("Secret Service: the account item is damaged");
        return decode_item(text);
    }

    void write(std::string_view zguid, const account_credentials& credentials) override {
        check_zguid(zguid);
        constexpr std::string_view what = "write the account item";
        std::string key(zguid);
        std::string label = "Kova account " + key;
        std::unique_ptr<SecretValue, value_unref> value(
            secret_value_new(encode_item(credentials).c_str(), -1, "text/plain"));
        keyring_call call(limit_, prompts_);
        auto service = open(what, call);
        auto attributes = item_attributes(key);
        GError* raw = nullptr;
        gboolean stored = secret_service_store_sync(
            service.get(), account_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
            label.c_str(), value.get(), call.cancellable(), &raw);
        error_ptr error(raw);
        if (!stored || error) fail(what, error, call);
    }

    void remove(std::string_view zguid) override {
        check_zguid(zguid);
        constexpr std::string_view what = "remove the account item";
        keyring_call call(limit_, prompts_);
        auto service = open(what, call);
        auto attributes = item_attributes(std::string(zguid));
        GError* raw = nullptr;
        secret_service_clear_sync(service.get(), account_schema(), attributes.get(),
                                  call.cancellable(), &raw);
        error_ptr error(raw);
        if (error) fail(what, error, call);
    }

    bool prompt_open() const override { return *prompts_ > 0; }

  private:
    struct value_unref {
        void operator()(SecretValue* v) const { secret_value_unref(v); }
    };
    struct service_release {
        void operator()(SecretService* s) const {
            g_object_set_data(G_OBJECT(s), kCallKey, nullptr);
            g_object_unref(s);
        }
    };
    using service_ptr = std::unique_ptr<SecretService, service_release>;

    // A proxy of its own for each call, so that the prompts it reports are
    // this call's, and a keyring that restarted is met with a fresh session.
    static service_ptr open(std::string_view what, keyring_call& call) {
        GError* raw = nullptr;
        service_ptr service(secret_service_open_sync(kova_watched_service_get_type(), nullptr,
                                                     SECRET_SERVICE_OPEN_SESSION,
                                                     call.cancellable(), &raw));
        error_ptr error(raw);
        if (!service || error) fail(what, error, call);
        g_object_set_data(G_OBJECT(service.get()), kCallKey, &call);
        return service;
    }

    std::chrono::milliseconds limit_;
    // Prompts open in this store's calls, whichever thread made them.
    std::shared_ptr<std::atomic<int>> prompts_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

std::shared_ptr<credential_store> make_secret_service_credential_store(
    std::chrono::milliseconds limit) {
    return std::make_shared<secret_service_credential_store>(limit);
}

}  // namespace platform
