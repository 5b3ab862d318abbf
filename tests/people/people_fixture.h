// A temporary store made the default one, the loopback fake of Google, an
// address book in memory, and a wall clock the test moves by hand.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "people/contact_import.h"
#include "platform/system/address_book.h"
#include "tests/google/accounts_fixture.h"

namespace kova_test {

class PeopleTest : public AccountsTest {
  protected:
    // The base prepares its environment first, then each test gets an empty book. The stored
    // import setting is removed so that a value left by an earlier test cannot change the outcome.
    void SetUp() override {
        AccountsTest::SetUp();
        book = std::make_shared<platform::memory_address_book>();
        platform::set_current_address_book(book);
        platform::user_defaults::shared().remove("import_contacts");
    }
    void TearDown() override {
        // Undone in reverse: the process-wide book is dropped while the base's environment still
        // stands.
        platform::set_current_address_book(nullptr);
        AccountsTest::TearDown();
    }

    static platform::address_book_person person(std::string id, std::string given,
                                                std::string family,
                                                std::vector<std::string> emails) {
        platform::address_book_person p;
        p.identifier = std::move(id);
        p.given_name = std::move(given);
        p.family_name = std::move(family);
        p.emails = std::move(emails);
        return p;
    }

    // Builds an import without starting it; the caller decides when it runs.
    std::shared_ptr<VKOContactImportOperation> import(bool force = false) {
        auto op = std::make_shared<VKOContactImportOperation>();
        op->force = force;
        // The lambda reads clock_now at each call, so a test can move the time after the operation
        // is made. It holds a bare this, so the operation must not ask for the time once the
        // fixture is gone.
        op->now = [this] { return clock_now; };
        return op;
    }

    // Contacts in the result of an import or a Sync, in order.
    static VKOContactList created(const VKOBaseOperation& op) {
        // A result that is absent or of another type gives an empty list, and elements that are
        // not contacts are skipped.
        VKOContactList out;
        for (const auto& value :
             op.result_as<std::vector<std::any>>().value_or(std::vector<std::any>{}))
            if (auto c = std::any_cast<std::shared_ptr<VKOContact>>(&value)) out.push_back(*c);
        return out;
    }

    // An empty mail fetches every contact, any other value only exact matches. Sorting by
    // uniqueContactId gives tests a fixed order to index into.
    std::vector<std::shared_ptr<VKOContact>> stored(const std::string& mail = "") {
        std::vector<std::shared_ptr<VKOContact>> out;
        write([&](platform::entity::transaction& tx) {
            out = mail.empty() ? tx.fetch<VKOContact>({}, {{"uniqueContactId", true}})
                               : tx.fetch<VKOContact>(platform::entity::key("mail") == mail,
                                                      {{"uniqueContactId", true}});
        });
        return out;
    }

    std::shared_ptr<platform::memory_address_book> book;
    // 2024-01-31 12:00:00 UTC.
    std::chrono::system_clock::time_point clock_now =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'706'702'400));
};

}  // namespace kova_test
