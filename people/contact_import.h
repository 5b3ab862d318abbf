// The contact import: the address book (then the Google contacts of the
// accounts) at most once an hour at start-up, and the user's Sync, which
// deletes every contact and imports again without the hourly limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "people/contact_utility.h"

// Needs: nothing. Produces: the contacts created by the address-book import
// followed by those of the Google contacts import; empty when skipped. Never
// fails: both children are tolerant. Unless `force` is set it is skipped while
// less than `enlapsed_seconds` have passed since the last import that ran; a
// date in the future or text that is not a date counts as no import. An
// import that runs (even cancelled or failed) stores its end under
// `contact_key` as ISO 8601 UTC text.
class VKOContactImportOperation : public VKOOperation<std::vector<std::any>> {
  public:
    std::string contact_key = "import_contacts";
    bool force = false;
    double enlapsed_seconds = 3600;
    // The wall clock; tests move it by hand.
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };

    void execute() override;
    void finish(std::any result, std::exception_ptr error) override;

  private:
    bool ran_ = false;
};

// Needs: nothing. Produces: the number of rows deleted. Deletes every
// contact, whatever its source.
class VKOContactCleanOperation : public VKODataOperation<std::int64_t> {
  public:
    std::int64_t data(platform::entity::transaction& tx) override;
};

// The user's Sync. Needs: access to the address book, checked first: without
// it the operation fails with icon_error.contacts_not_authorized and deletes
// nothing. Then the clean and a forced import; produces the number of deleted
// rows followed by the created contacts.
class VKOContactDeleteImportOperation : public VKOOperation<std::vector<std::any>> {
  public:
    void execute() override;
};

// ISO 8601 UTC text of a moment ("2024-01-31T12:00:00Z") and back; none for
// text of another form.
std::string iso8601_utc(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parse_iso8601_utc(const std::string& text);
