#include "platform/system/address_book.h"

#include <fcntl.h>
#include <libebook/libebook.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <type_traits>

#include "platform/foundation/late_library.h"
#include "platform/system/gobject_ptr.h"

namespace platform {

namespace {

// The book's client library is opened when a book is first used, not by the
// program's loader: with what it brings (mail folders' providers, a web
// client, phone numbers) it is a fifth of the libraries mapped and bound
// before the main window can show.
#define KOVA_BOOK_FUNCTIONS(X)         \
    X(e_book_client_add_contact_sync)  \
    X(e_book_client_connect_sync)      \
    X(e_book_client_get_contacts_sync) \
    X(e_book_client_get_type)          \
    X(e_book_query_any_field_contains) \
    X(e_book_query_field_test)         \
    X(e_book_query_to_string)          \
    X(e_book_query_unref)              \
    X(e_contact_get)                   \
    X(e_contact_get_const)             \
    X(e_contact_name_free)             \
    X(e_contact_name_new)              \
    X(e_contact_new)                   \
    X(e_contact_photo_free)            \
    X(e_contact_set)                   \
    X(e_source_get_uid)                \
    X(e_source_registry_list_enabled)  \
    X(e_source_registry_new_sync)      \
    X(e_source_registry_ref_default_address_book)

struct book_functions {
#define KOVA_BOOK_POINTER(name) decltype(&::name) name = nullptr;
    KOVA_BOOK_FUNCTIONS(KOVA_BOOK_POINTER)
#undef KOVA_BOOK_POINTER
    // Why the library could not be used; empty once it is open.
    std::string failure;
};

book_functions open_book_library() {
    book_functions functions;
    const late_library library(KOVA_EBOOK_LIBRARY);
    if (!library.is_open()) {
        functions.failure = "no address book library: " + library.failure();
        return functions;
    }
#define KOVA_BOOK_LOOK_UP(name)                                              \
    if (!library.find(#name, functions.name)) {                              \
        functions.failure = "no address book library: " #name " is missing"; \
        return functions;                                                    \
    }
    KOVA_BOOK_FUNCTIONS(KOVA_BOOK_LOOK_UP)
#undef KOVA_BOOK_LOOK_UP
    return functions;
}

// The library's functions, opened on the first call from any thread; throws
// address_book_error where it cannot be opened.
const book_functions& book() {
    static const book_functions functions = open_book_library();
    if (!functions.failure.empty()) throw address_book_error(functions.failure);
    return functions;
}

void unref_query(EBookQuery* query) {
    book().e_book_query_unref(query);
}

EBookClient* as_book_client(EClient* client) {
    return G_TYPE_CHECK_INSTANCE_CAST(client, book().e_book_client_get_type(), EBookClient);
}

// Connecting waits this long for a book whose backend is still starting.
constexpr guint32 kConnectSeconds = 1;

struct gerror_holder {
    GError* error = nullptr;
    ~gerror_holder() {
        if (error) g_error_free(error);
    }
    std::string message(std::string_view what) const {
        return std::string(what) + ": " + (error ? error->message : "unknown failure");
    }
};

// Registries and book clients made by the system books of this process.
std::atomic<int> g_registries_made{0};
std::atomic<int> g_clients_made{0};

std::string text_of(EContact* contact, EContactField field) {
    const auto* value = static_cast<const char*>(book().e_contact_get_const(contact, field));
    return value ? value : "";
}

address_book_person person_of(EContact* contact, std::string_view book_uid) {
    address_book_person p;
    p.identifier = std::string(book_uid) + "/" + text_of(contact, E_CONTACT_UID);
    p.given_name = text_of(contact, E_CONTACT_GIVEN_NAME);
    p.family_name = text_of(contact, E_CONTACT_FAMILY_NAME);
    if (auto* name = static_cast<EContactName*>(book().e_contact_get(contact, E_CONTACT_NAME))) {
        if (name->additional) p.middle_name = name->additional;
        book().e_contact_name_free(name);
    }
    auto* emails = static_cast<GList*>(book().e_contact_get(contact, E_CONTACT_EMAIL));
    for (auto* l = emails; l; l = l->next)
        if (l->data) p.emails.emplace_back(static_cast<const char*>(l->data));
    g_list_free_full(emails, g_free);
    if (auto* photo = static_cast<EContactPhoto*>(book().e_contact_get(contact, E_CONTACT_PHOTO))) {
        if (photo->type == E_CONTACT_PHOTO_TYPE_INLINED && photo->data.inlined.data) {
            p.image_data.assign(reinterpret_cast<const char*>(photo->data.inlined.data),
                                photo->data.inlined.length);
        } else if (photo->type == E_CONTACT_PHOTO_TYPE_URI && photo->data.uri) {
            p.image_data = read_photo_file(photo->data.uri).value_or("");
        }
        if (!p.image_data.empty()) {
            // The book keeps one picture; it is also the small one.
            p.thumbnail_data = p.image_data;
            p.image_available = true;
        }
        book().e_contact_photo_free(photo);
    }
    return p;
}

// One registry, and one client per book, for the life of the book object:
// making either is a D-Bus round trip of up to a second. The book's client
// library binds its objects to the thread-default main context they were made
// in and iterates that context while it waits, and calls come from worker
// threads whose default context is the application's own. So the objects live
// in a private context that each call, one at a time, makes its thread's
// default while it runs.
class system_address_book final : public address_book {
  public:
    system_address_book() : context_(g_main_context_new()) {}

    ~system_address_book() override {
        // Released objects still iterate their context.
        std::lock_guard lock(mutex_);
        g_main_context_push_thread_default(context_);
        clients_.clear();
        registry_.reset();
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    system_address_book(const system_address_book&) = delete;
    system_address_book& operator=(const system_address_book&) = delete;

    address_book_status status() override {
        try {
            return in_context([&] {
                for (auto& source : enabled_books()) {
                    std::string failure;
                    if (client_of(source.get(), failure)) return address_book_status::authorized;
                }
                return address_book_status::denied;
            });
        } catch (const address_book_error&) {
            return address_book_status::denied;
        }
    }

    void request_access(
        const std::function<void(bool, std::optional<std::string>)>& done) override {
        done(status() == address_book_status::authorized, std::nullopt);
    }

    std::vector<address_book_person> persons() override {
        gobject_ptr<EBookQuery, unref_query> query(book().e_book_query_any_field_contains(""));
        return read_all(query.get());
    }

    std::vector<address_book_person> persons_matching(std::string_view address) override {
        std::string value(address);
        gobject_ptr<EBookQuery, unref_query> query(
            book().e_book_query_field_test(E_CONTACT_EMAIL, E_BOOK_QUERY_IS, value.c_str()));
        return read_all(query.get());
    }

    void add_person(const std::string& name, const std::string& address) override {
        in_context([&] {
            gobject_ptr<ESource> source(
                book().e_source_registry_ref_default_address_book(registry()));
            if (!source) throw address_book_error("no default address book");
            gobject_ptr<EContact> contact(book().e_contact_new());
            book().e_contact_set(contact.get(), E_CONTACT_FULL_NAME, name.c_str());
            auto* structured = book().e_contact_name_new();
            structured->family = g_strdup(name.c_str());
            book().e_contact_set(contact.get(), E_CONTACT_NAME, structured);
            book().e_contact_name_free(structured);
            book().e_contact_set(contact.get(), E_CONTACT_EMAIL_1, address.c_str());
            std::string failure;
            const bool added = with_client(source.get(), failure, [&](EBookClient* client) {
                gerror_holder e;
                gchar* uid = nullptr;
                if (book().e_book_client_add_contact_sync(client, contact.get(),
                                                          E_BOOK_OPERATION_FLAG_NONE, &uid, nullptr,
                                                          &e.error)) {
                    g_free(uid);
                    return true;
                }
                failure = e.message("cannot add the person");
                return false;
            });
            if (!added) throw address_book_error(failure);
        });
    }

  private:
    // Runs `body` alone, in the book's context, after the registry's pending
    // news (books added, removed, switched off) has been taken in.
    template <class F>
    std::invoke_result_t<F> in_context(F&& body) {
        std::lock_guard lock(mutex_);
        g_main_context_push_thread_default(context_);
        struct pop {
            GMainContext* context;
            ~pop() { g_main_context_pop_thread_default(context); }
        } popped{context_};
        while (g_main_context_iteration(context_, FALSE)) {
        }
        return body();
    }

    ESourceRegistry* registry() {
        if (!registry_) {
            gerror_holder e;
            registry_.reset(book().e_source_registry_new_sync(nullptr, &e.error));
            if (!registry_) throw address_book_error(e.message("no address book service"));
            ++g_registries_made;
        }
        return registry_.get();
    }

    std::vector<gobject_ptr<ESource>> enabled_books() {
        std::vector<gobject_ptr<ESource>> out;
        auto* list =
            book().e_source_registry_list_enabled(registry(), E_SOURCE_EXTENSION_ADDRESS_BOOK);
        for (auto* l = list; l; l = l->next) out.emplace_back(static_cast<ESource*>(l->data));
        g_list_free(list);
        // Books gone or switched off keep no client.
        std::erase_if(clients_, [&](const auto& entry) {
            return std::none_of(out.begin(), out.end(), [&](const auto& source) {
                return entry.first == book().e_source_get_uid(source.get());
            });
        });
        return out;
    }

    // The book's client, connected on first use; null with `failure` set
    // when the book cannot be opened.
    EBookClient* client_of(ESource* source, std::string& failure) {
        const std::string uid = book().e_source_get_uid(source);
        if (auto found = clients_.find(uid); found != clients_.end()) {
            return as_book_client(found->second.get());
        }
        gerror_holder e;
        gobject_ptr<EClient> client(
            book().e_book_client_connect_sync(source, kConnectSeconds, nullptr, &e.error));
        if (!client) {
            failure = e.message("cannot open the address book");
            return nullptr;
        }
        ++g_clients_made;
        return as_book_client(clients_.emplace(uid, std::move(client)).first->second.get());
    }

    // Runs `use` with the book's client. A kept client that fails may have
    // lost its backend (the service restarted): it is dropped and `use` is
    // tried once more with a new one.
    template <class F>
    bool with_client(ESource* source, std::string& failure, F&& use) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool kept = clients_.contains(book().e_source_get_uid(source));
            auto* client = client_of(source, failure);
            if (!client) return false;
            if (use(client)) return true;
            clients_.erase(book().e_source_get_uid(source));
            if (!kept) return false;
        }
        return false;
    }

    // Every enabled book in turn; a book that cannot be opened or read is
    // left out unless none can, which means no access at all.
    std::vector<address_book_person> read_all(EBookQuery* query) {
        gchar* sexp = book().e_book_query_to_string(query);
        const std::string expression = sexp ? sexp : "";
        g_free(sexp);
        return in_context([&] {
            std::vector<address_book_person> out;
            bool any_read = false;
            std::string failure = "no address book";
            for (auto& source : enabled_books()) {
                GSList* contacts = nullptr;
                const bool read = with_client(source.get(), failure, [&](EBookClient* client) {
                    gerror_holder e;
                    if (book().e_book_client_get_contacts_sync(client, expression.c_str(),
                                                               &contacts, nullptr, &e.error)) {
                        return true;
                    }
                    failure = e.message("cannot read the address book");
                    return false;
                });
                if (!read) continue;
                any_read = true;
                const char* uid = book().e_source_get_uid(source.get());
                for (auto* l = contacts; l; l = l->next)
                    out.push_back(person_of(static_cast<EContact*>(l->data), uid ? uid : ""));
                g_slist_free_full(contacts, g_object_unref);
            }
            if (!any_read) throw address_book_error(failure);
            return out;
        });
    }

    GMainContext* context_;
    std::mutex mutex_;
    gobject_ptr<ESourceRegistry> registry_;
    std::map<std::string, gobject_ptr<EClient>> clients_;
};

std::mutex g_book_mutex;
std::shared_ptr<address_book> g_book;

}  // namespace

std::optional<std::string> read_photo_file(std::string_view uri, std::size_t max_bytes) {
    const std::string address(uri);
    if (!g_str_has_prefix(address.c_str(), "file://")) return std::nullopt;
    gchar* raw = g_filename_from_uri(address.c_str(), nullptr, nullptr);
    if (!raw) return std::nullopt;
    const std::string path = raw;
    g_free(raw);
    // No link is followed and no pipe or device waits for a writer: only
    // what is a regular file once open is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<std::uintmax_t>(info.st_size) <= max_bytes) {
        std::string data(static_cast<std::size_t>(info.st_size), '\0');
        std::size_t got = 0;
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // A file that changed size while being read is not trusted.
        if (got == data.size()) bytes = std::move(data);
    }
    ::close(fd);
    return bytes;
}

std::shared_ptr<address_book> make_system_address_book() {
    return std::make_shared<system_address_book>();
}

address_book_connections system_address_book_connections() {
    return {g_registries_made.load(), g_clients_made.load()};
}

std::shared_ptr<address_book> current_address_book() {
    std::lock_guard lock(g_book_mutex);
    if (!g_book) g_book = make_system_address_book();
    return g_book;
}

void set_current_address_book(std::shared_ptr<address_book> book) {
    std::lock_guard lock(g_book_mutex);
    g_book = std::move(book);
}

address_book_status memory_address_book::status() {
    return available ? address_book_status::authorized : address_book_status::denied;
}

void memory_address_book::request_access(
    const std::function<void(bool, std::optional<std::string>)>& done) {
    done(available, std::nullopt);
}

void memory_address_book::require_access() const {
    if (!available) throw address_book_error("no address book service");
}

std::vector<address_book_person> memory_address_book::persons() {
    require_access();
    return people;
}

std::vector<address_book_person> memory_address_book::persons_matching(std::string_view address) {
    require_access();
    std::vector<address_book_person> out;
    auto same = [&](const std::string& e) {
        return e.size() == address.size() &&
               std::equal(e.begin(), e.end(), address.begin(),
                          [](char a, char b) { return g_ascii_tolower(a) == g_ascii_tolower(b); });
    };
    for (const auto& p : people)
        if (std::any_of(p.emails.begin(), p.emails.end(), same)) out.push_back(p);
    return out;
}

void memory_address_book::add_person(const std::string& name, const std::string& address) {
    require_access();
    address_book_person p;
    p.identifier = "memory/" + std::to_string(people.size() + 1);
    p.family_name = name;
    p.emails = {address};
    people.push_back(std::move(p));
}

}  // namespace platform
