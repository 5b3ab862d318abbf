/*
 * Finds, creates and ranks contact rows inside the caller's transaction. A row is identified by an
 * id made of address and name, while ranking looks rows up by address alone and so reaches every
 * person who shares it. rank_contacts decides which addresses of a message count, rank_addresses
 * finds or makes their rows and adds the delta, and the operations at the end fetch their objects
 * within the transaction before using these.
 */
#include "people/contact_utility.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>

#include "Core/utilities/address_text.h"
#include "content/address_utility.h"
#include "store/thread_utility.h"

using platform::entity::key;
using platform::entity::transaction;

// Existing rows are found by this text, so a change to how the address code builds it would make
// update_contact miss them and insert second rows.
std::string VKOContactUtility::unique_contact_id(std::string_view address,
                                                 std::string_view full_name) {
    return VKOAddressUtility::unique_address_id(address, full_name);
}

// The outer trim removes the joining blank when one part is empty: "" and "Lee" give " Lee", then
// "Lee".
std::string VKOContactUtility::full_name(std::string_view first_name, std::string_view last_name) {
    return trim_blanks(trim_blanks(first_name) + " " + trim_blanks(last_name));
}

std::shared_ptr<VKOContact> VKOContactUtility::contact_with_unique_id(const std::string& k,
                                                                      transaction& tx) {
    return tx.fetch_one<VKOContact>(key("uniqueContactId") == k);
}

std::shared_ptr<VKOContact> VKOContactUtility::update_contact(const contact_fields& f,
                                                              transaction& tx) {
    if (f.address.find('@') == std::string::npos) return nullptr;
    // The name is part of the id, so one address under two names gives two rows.
    const auto name = full_name(f.first_name, f.last_name);
    const auto unique = unique_contact_id(f.address, name);
    if (auto found = contact_with_unique_id(unique, tx)) {
        if (!f.photo_link.empty() && found->photoLink().value_or("").empty())
            found->set_photoLink(f.photo_link);
        // Unchanged values are not written again, so that live lists are not
        // told of a change that is none.
        if (found->addressType() != f.address_type) found->set_addressType(f.address_type);
        // Type and provider follow the latest caller: a row made by ranking becomes an address
        // book row once the import finds the same address and name.
        if (found->provider() != f.provider) found->set_provider(f.provider);
        // With `skip_existing`, none can therefore also mean that a row was found and changed.
        return f.skip_existing ? nullptr : found;
    }
    if (!f.create) return nullptr;
    auto contact = tx.insert<VKOContact>();
    contact->set_addressType(f.address_type);
    // Stored normalised because rank_addresses compares this column with normalised addresses.
    contact->set_mail(normalized_address(f.address));
    contact->set_identifier(f.identifier);
    contact->set_firstName(f.first_name);
    contact->set_lastName(f.last_name);
    contact->set_fullName(name);
    contact->set_provider(f.provider);
    contact->set_photoLink(f.photo_link);
    contact->set_uniqueContactId(unique);
    return contact;
}

// The sum is taken in 64 bits, since signed overflow in 32 bits is undefined: 2147483647 + 1
// becomes 2147483648 there and is cut back to 2147483647.
std::int32_t VKOContactUtility::add_rank(std::int32_t rank, std::int32_t delta) {
    const std::int64_t sum = std::int64_t{rank} + delta;
    if (sum > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (sum < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(sum);
}

VKOContactList VKOContactUtility::rank_addresses(
    const std::vector<std::shared_ptr<VKOAddress>>& addresses, contact_rank event,
    transaction& tx) {
    // Ranking runs inside every message import: the contacts of all the
    // addresses come from one query.
    std::vector<std::pair<const VKOAddress*, std::string>> wanted;
    platform::entity::constant_list values;
    for (const auto& address : addresses) {
        auto mail = address ? address->mail() : std::nullopt;
        if (!mail) continue;
        auto normal = normalized_address(*mail);
        // The query gets each address once, while `wanted` keeps repeats and their order for the
        // ranking below.
        if (std::none_of(wanted.begin(), wanted.end(),
                         [&](const auto& w) { return w.second == normal; }))
            values.emplace_back(normal);
        wanted.emplace_back(address.get(), std::move(normal));
    }
    std::unordered_map<std::string, VKOContactList> by_mail;
    if (!values.empty())
        for (auto& contact : tx.fetch<VKOContact>(key("mail").in(std::move(values))))
            by_mail[contact->mail().value_or("")].push_back(std::move(contact));

    VKOContactList result;
    for (const auto& [address, normal] : wanted) {
        // A reference into the map, so a contact made for the first mention of an address is found
        // again at the second and not created twice.
        auto& contacts = by_mail[normal];
        if (contacts.empty() && event != contact_rank::rank_trash) {
            contact_fields fields;
            fields.address = address->mail().value_or("");
            // The whole name goes in as the first name. full_name() gives "Jo Lee" for "Jo Lee"
            // and "" just as for "Jo" and "Lee", so the id is the same either way.
            fields.first_name = address->fullName().value_or("");
            fields.provider = kContactProviderRanking;
            fields.address_type = kContactTypeApp;
            if (auto made = update_contact(fields, tx)) contacts.push_back(std::move(made));
        }
        result.insert(result.end(), contacts.begin(), contacts.end());
    }
    // The rank is read afresh for each entry, so a contact listed twice with a delta of 2 goes
    // from 3 to 5 to 7.
    for (auto& contact : result) contact->set_rank(add_rank(contact->rank(), raw_value(event)));
    return result;
}

VKOContactList VKOContactUtility::rank_contacts(VKOMessage& message, contact_rank event,
                                                transaction& tx) {
    if (event == contact_rank::rank_trash && message.opened() > 0) return {};
    // An open still counts with the counter at 1, and no longer from 2 on.
    if (event == contact_rank::rank_open && message.opened() > 1) return {};
    std::vector<std::shared_ptr<VKOAddress>> addresses;
    if (event == contact_rank::rank_sent) {
        // The lists are joined without removing repeats, so an address in both To and Cc is raised
        // twice.
        for (auto list : {message.to(), message.cc(), message.bcc(), message.replyTo()})
            addresses.insert(addresses.end(), list.begin(), list.end());
    } else if (auto from = message.from()) {
        addresses.push_back(std::move(from));
    }
    auto result = rank_addresses(addresses, event, tx);
    // Trashing mail from an unknown sender gives an empty result and leaves the thread's date
    // alone.
    if (!result.empty())
        if (auto thread = message.thread())
            thread->set_last_change_date(std::chrono::system_clock::now());
    return result;
}

std::string VKOContactUtility::display_name(const VKOContact& contact) {
    auto text = contact.fullName().value_or("");
    if (auto mail = contact.mail()) text += " <" + *mail + ">";
    return trim_blanks(text);
}

VKOContactList VKOContactRankDataOperation::data(transaction& tx) {
    std::shared_ptr<VKOMessage> message;
    // A message shadow takes precedence: if its message can no longer be found, the thread is not
    // tried and the operation fails below.
    if (message_shadow) {
        message = in_transaction(tx, message_shadow->message);
    } else if (thread_shadow) {
        if (auto thread = in_transaction(tx, thread_shadow->thread)) {
            auto folder = folder_shadow ? in_transaction(tx, folder_shadow->folder) : nullptr;
            message = VKOThreadUtility::latest_message_for_folder(thread, folder);
        }
    }
    if (!message) throw VKOError(data_error::missing_message);
    return VKOContactUtility::rank_contacts(*message, rank_mode, tx);
}

std::vector<std::string> VKOPhotoLinkDataOperation::data(transaction& tx) {
    if (!mail) throw VKOError(operation_error::invalid_input);
    std::vector<std::string> links;
    // Several contacts may share the address, hence a list; those with no link set at all are left
    // out.
    for (const auto& contact : tx.fetch<VKOContact>(key("mail") == root_lower(*mail)))
        if (auto link = contact->photoLink()) links.push_back(*link);
    return links;
}
