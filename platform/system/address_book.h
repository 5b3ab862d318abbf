// The user's address book: whether it may be read, its persons with their
// addresses, names and pictures, the persons of one address, and adding a
// person. On Linux it is every enabled address book of evolution-data-server's
// source registry; a person is added to the default one.
//
// Linux asks no per-application consent: the book counts as authorised when
// the registry answers and an address book opens, denied otherwise, and the
// access request never shows anything. Every call may block on D-Bus: call
// from a background thread, never inside a store transaction.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class address_book_status { not_determined, restricted, denied, authorized };

struct address_book_person {
    // Unique within the user's books.
    std::string identifier;
    std::string given_name;
    std::string family_name;
    std::string middle_name;
    // In the book's order, as written there.
    std::vector<std::string> emails;
    std::string image_data;
    std::string thumbnail_data;
    bool image_available = false;
    // Set when this entry of the book could not be read; nothing else is.
    std::optional<std::string> error;
};

// Without access, or when the book cannot be read or written.
class address_book_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class address_book {
  public:
    virtual ~address_book() = default;
    virtual address_book_status status() = 0;
    // Calls `done` once, on the calling thread, with whether access is given
    // and the failure of the request, if any.
    virtual void request_access(
        const std::function<void(bool granted, std::optional<std::string> error)>& done) = 0;
    // Every person of every book; throws address_book_error.
    virtual std::vector<address_book_person> persons() = 0;
    // The persons with an address equal to `address`, compared without case;
    // throws address_book_error.
    virtual std::vector<address_book_person> persons_matching(std::string_view address) = 0;
    // Saves a new person with FN and family name `name` and one address;
    // throws address_book_error.
    virtual void add_person(const std::string& name, const std::string& address) = 0;
};

// evolution-data-server's books (libebook). The object keeps its registry
// and one client per book while it lives; calls to it run one at a time.
std::shared_ptr<address_book> make_system_address_book();

// How many registries and book clients the system books of this process have
// made so far: each costs a D-Bus round trip of up to a second.
struct address_book_connections {
    int registries = 0;
    int clients = 0;
};
address_book_connections system_address_book_connections();

// The largest picture file a book's photo address is read from.
inline constexpr std::size_t max_photo_file_bytes = 4u << 20;

// The bytes of the picture a book keeps as a file:// address (the way the
// desktop's book stores photos); none for any other address, a file that is
// not a regular one (links, devices, pipes and folders are never opened
// through), or one larger than `max_bytes`.
std::optional<std::string> read_photo_file(std::string_view uri,
                                           std::size_t max_bytes = max_photo_file_bytes);

// The book the program uses: the system's unless a test installed another.
std::shared_ptr<address_book> current_address_book();
void set_current_address_book(std::shared_ptr<address_book> book);

// A book in memory for tests: persons are kept as given; `available` false
// makes it answer like a book that cannot be reached.
class memory_address_book final : public address_book {
  public:
    bool available = true;
    std::vector<address_book_person> people;

    address_book_status status() override;
    void request_access(const std::function<void(bool, std::optional<std::string>)>& done) override;
    std::vector<address_book_person> persons() override;
    std::vector<address_book_person> persons_matching(std::string_view address) override;
    void add_person(const std::string& name, const std::string& address) override;

  private:
    void require_access() const;
};

}  // namespace platform
