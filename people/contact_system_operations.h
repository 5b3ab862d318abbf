// The system address book half of the contact import, and adding a person to
// the address book. Each person's addresses become contact rows of provider
// "Contacts", address type 1.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "people/contact_utility.h"
#include "platform/system/address_book.h"

// Produces: whether the address book may be read (never an error). Linux
// asks the user nothing: the answer is the book's status, taken on the
// operation's own queue because it is a D-Bus round trip.
class VKOContactAuthorizeSystemOperation : public VKOOperation<bool> {
  public:
    void execute() override;
};

// Needs: nothing. Produces: the contacts it created (found ones are updated,
// not listed). Reads the whole address book before its write transaction;
// a book that cannot be read and a person that cannot be read or stored are
// logged ("enumerateContacts ") and skipped, never failing the operation.
// Running it again creates nothing new.
class VKOContactSystemDataOperation : public VKODataOperation<VKOContactList> {
  public:
    void execute() override;
    VKOContactList data(platform::entity::transaction& tx) override;
    // Stores the persons read by execute().
    virtual VKOContactList fetch_address_book(platform::entity::transaction& tx);

  private:
    std::vector<platform::address_book_person> persons_;
};

// Authorisation, then reading; its result is the reading's.
class VKOContactSystemImportOperation : public VKOOperation<VKOContactList> {
  public:
    void execute() override;
};

// Needs: `contact_mail` and `contact_name`. Saves one new person (the name as
// its full and family name, the address) into the default address book;
// the store is not changed. Fails with data_error.missing_email without
// either, or with the address book's error. Running it twice adds two persons.
class VKOContactSystemInsertOperation : public VKOBaseOperation {
  public:
    std::optional<std::string> contact_mail;
    std::optional<std::string> contact_name;

    void execute() override;
};

// The interface's "add to address book": authorisation, then the insertion.
class VKOContactSystemAddOperation : public VKOBaseOperation {
  public:
    std::optional<std::string> contact_mail;
    std::optional<std::string> contact_name;

    void execute() override;
};

// The address book's failure as the operation error shown to the user.
VKOError address_book_failure(const platform::address_book_error& e);
