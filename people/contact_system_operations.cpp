/*
 * Copies persons from the system address book into contact rows, and adds single persons to that
 * book. Both jobs are chains of two children: the permission step, then the step that does the
 * work. On import, execute() first fills persons_, and the write transaction then hands each
 * usable address to update_contact.
 */
#include "people/contact_system_operations.h"

#include "Core/logging/log.h"
#include "Core/utilities/address_text.h"

using platform::address_book_error;
using platform::address_book_status;
using platform::current_address_book;

VKOError address_book_failure(const address_book_error& e) {
    return VKOError("address_book", 1, e.what());
}

void VKOContactAuthorizeSystemOperation::execute() {
    auto book = current_address_book();
    switch (book->status()) {
        case address_book_status::not_determined: {
            // The callback holds the operation itself, which keeps it alive until the answer
            // arrives. The operation is still unfinished when execute() returns, so the callback
            // has to call finish() whatever the answer.
            auto self = std::static_pointer_cast<VKOBaseOperation>(shared_from_this());
            book->request_access([self](bool granted, std::optional<std::string> error) {
                // An error counts as a refusal, even if it arrives with `granted` true.
                if (error) {
                    ::log_error("request_access " + *error);
                    granted = false;
                }
                self->finish(granted, nullptr);
            });
            return;
        }
        case address_book_status::authorized:
            return finish(true, nullptr);
        default:
            return finish(false, nullptr);
    }
}

void VKOContactSystemDataOperation::execute() {
    try {
        persons_ = current_address_book()->persons();
    } catch (const address_book_error& e) {
        ::log_error(std::string("enumerateContacts ") + e.what());
        // When persons() throws, the assignment has not happened and the list of an earlier run
        // could still be there; emptied, it stores nothing.
        persons_.clear();
    }
    VKODataOperation<VKOContactList>::execute();
}

VKOContactList VKOContactSystemDataOperation::data(platform::entity::transaction& tx) {
    return fetch_address_book(tx);
}

VKOContactList VKOContactSystemDataOperation::fetch_address_book(
    platform::entity::transaction& tx) {
    VKOContactList created;
    for (const auto& person : persons_) {
        if (person.error) {
            ::log_error("enumerateContacts " + *person.error);
            continue;
        }
        // One savepoint per person: if the third address of a person fails, the first two are
        // undone with it, while the persons stored before stay.
        platform::entity::savepoint point(tx);
        try {
            // Kept apart from `created` until the savepoint is released, so that rows rolled back
            // do not reach the result.
            VKOContactList mine;
            for (const auto& email : person.emails) {
                auto address = normalized_address(email);
                if (address.find('@') == std::string::npos) continue;
                VKOContactUtility::contact_fields fields;
                fields.address = address;
                fields.first_name = person.given_name;
                fields.last_name = person.family_name;
                fields.identifier = person.identifier;
                fields.provider = kContactProviderSystem;
                fields.address_type = kContactTypeSystem;
                fields.skip_existing = true;
                if (auto contact = VKOContactUtility::update_contact(fields, tx))
                    mine.push_back(std::move(contact));
            }
            point.release();
            created.insert(created.end(), mine.begin(), mine.end());
        } catch (const std::exception& e) {
            point.rollback();
            ::log_error(std::string("enumerateContacts ") + e.what());
        }
    }
    return created;
}

void VKOContactSystemImportOperation::execute() {
    run_children({std::make_shared<VKOContactAuthorizeSystemOperation>(),
                  std::make_shared<VKOContactSystemDataOperation>()},
                 chain_mode::op_last);
}

void VKOContactSystemInsertOperation::execute() {
    if (!contact_mail || !contact_name) throw VKOError(data_error::missing_email);
    try {
        current_address_book()->add_person(*contact_name, *contact_mail);
    } catch (const address_book_error& e) {
        throw address_book_failure(e);
    }
    finish({}, nullptr);
}

// Mail and name are copied as they stand now. Nothing is tested here: the insertion throws when
// one is missing.
void VKOContactSystemAddOperation::execute() {
    auto insert = std::make_shared<VKOContactSystemInsertOperation>();
    insert->contact_mail = contact_mail;
    insert->contact_name = contact_name;
    run_children({std::make_shared<VKOContactAuthorizeSystemOperation>(), insert},
                 chain_mode::op_last);
}
