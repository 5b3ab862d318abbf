#include "platform/system/address_book.h"

#include <fcntl.h>
#include <libebook/libebook.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/system/gobject_ptr.h"

namespace platform {

namespace {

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

// The book's client library iterates the thread-default main context while
// it waits and when a registry is released. Called from a worker thread with
// no context of its own that is the application's default context, so main-
// thread sources would run on the worker. Each call gets a private context;
// declare it before the library's objects so it outlives them.
class private_main_context {
  public:
    private_main_context() : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
    }
    ~private_main_context() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    private_main_context(const private_main_context&) = delete;
    private_main_context& operator=(const private_main_context&) = delete;

  private:
    GMainContext* context_;
};

std::string text_of(EContact* contact, EContactField field) {
    const auto* value = static_cast<const char*>(e_contact_get_const(contact, field));
    return value ? value : "";
}

address_book_person person_of(EContact* contact, std::string_view book_uid) {
    address_book_person p;
    p.identifier = std::string(book_uid) + "/" + text_of(contact, E_CONTACT_UID);
    p.given_name = text_of(contact, E_CONTACT_GIVEN_NAME);
    p.family_name = text_of(contact, E_CONTACT_FAMILY_NAME);
    if (auto* name = static_cast<EContactName*>(e_contact_get(contact, E_CONTACT_NAME))) {
        if (name->additional) p.middle_name = name->additional;
        e_contact_name_free(name);
    }
    auto* emails = static_cast<GList*>(e_contact_get(contact, E_CONTACT_EMAIL));
    for (auto* l = emails; l; l = l->next)
        if (l->data) p.emails.emplace_back(static_cast<const char*>(l->data));
    g_list_free_full(emails, g_free);
    if (auto* photo = static_cast<EContactPhoto*>(e_contact_get(contact, E_CONTACT_PHOTO))) {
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
        e_contact_photo_free(photo);
    }
    return p;
}

class system_address_book final : public address_book {
  public:
    address_book_status status() override {
        private_main_context context;
        try {
            auto registry = open_registry();
            for (auto& source : enabled_books(registry.get())) {
                gerror_holder e;
                gobject_ptr<EClient> client(
                    e_book_client_connect_sync(source.get(), kConnectSeconds, nullptr, &e.error));
                if (client) return address_book_status::authorized;
            }
        } catch (const address_book_error&) {
        }
        return address_book_status::denied;
    }

    void request_access(
        const std::function<void(bool, std::optional<std::string>)>& done) override {
        done(status() == address_book_status::authorized, std::nullopt);
    }

    std::vector<address_book_person> persons() override {
        gobject_ptr<EBookQuery, e_book_query_unref> query(e_book_query_any_field_contains(""));
        return read_all(query.get());
    }

    std::vector<address_book_person> persons_matching(std::string_view address) override {
        std::string value(address);
        gobject_ptr<EBookQuery, e_book_query_unref> query(
            e_book_query_field_test(E_CONTACT_EMAIL, E_BOOK_QUERY_IS, value.c_str()));
        return read_all(query.get());
    }

    void add_person(const std::string& name, const std::string& address) override {
        private_main_context context;
        auto registry = open_registry();
        gobject_ptr<ESource> source(e_source_registry_ref_default_address_book(registry.get()));
        if (!source) throw address_book_error("no default address book");
        gerror_holder e;
        gobject_ptr<EClient> client(
            e_book_client_connect_sync(source.get(), kConnectSeconds, nullptr, &e.error));
        if (!client) throw address_book_error(e.message("cannot open the address book"));
        gobject_ptr<EContact> contact(e_contact_new());
        e_contact_set(contact.get(), E_CONTACT_FULL_NAME, name.c_str());
        auto* structured = e_contact_name_new();
        structured->family = g_strdup(name.c_str());
        e_contact_set(contact.get(), E_CONTACT_NAME, structured);
        e_contact_name_free(structured);
        e_contact_set(contact.get(), E_CONTACT_EMAIL_1, address.c_str());
        gchar* uid = nullptr;
        if (!e_book_client_add_contact_sync(E_BOOK_CLIENT(client.get()), contact.get(),
                                            E_BOOK_OPERATION_FLAG_NONE, &uid, nullptr, &e.error))
            throw address_book_error(e.message("cannot add the person"));
        g_free(uid);
    }

  private:
    static gobject_ptr<ESourceRegistry> open_registry() {
        gerror_holder e;
        gobject_ptr<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, &e.error));
        if (!registry) throw address_book_error(e.message("no address book service"));
        return registry;
    }

    static std::vector<gobject_ptr<ESource>> enabled_books(ESourceRegistry* registry) {
        std::vector<gobject_ptr<ESource>> out;
        auto* list = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_ADDRESS_BOOK);
        for (auto* l = list; l; l = l->next) out.emplace_back(static_cast<ESource*>(l->data));
        g_list_free(list);
        return out;
    }

    // Every enabled book in turn; a book that cannot be opened or read is
    // left out unless none can, which means no access at all.
    static std::vector<address_book_person> read_all(EBookQuery* query) {
        private_main_context context;
        auto registry = open_registry();
        gchar* sexp = e_book_query_to_string(query);
        std::string expression = sexp ? sexp : "";
        g_free(sexp);
        std::vector<address_book_person> out;
        bool any_read = false;
        std::string failure = "no address book";
        for (auto& source : enabled_books(registry.get())) {
            gerror_holder e;
            gobject_ptr<EClient> client(
                e_book_client_connect_sync(source.get(), kConnectSeconds, nullptr, &e.error));
            if (!client) {
                failure = e.message("cannot open the address book");
                continue;
            }
            GSList* contacts = nullptr;
            if (!e_book_client_get_contacts_sync(E_BOOK_CLIENT(client.get()), expression.c_str(),
                                                 &contacts, nullptr, &e.error)) {
                failure = e.message("cannot read the address book");
                continue;
            }
            any_read = true;
            const char* uid = e_source_get_uid(source.get());
            for (auto* l = contacts; l; l = l->next)
                out.push_back(person_of(static_cast<EContact*>(l->data), uid ? uid : ""));
            g_slist_free_full(contacts, g_object_unref);
        }
        if (!any_read) throw address_book_error(failure);
        return out;
    }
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
