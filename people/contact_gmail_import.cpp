/*
 * Turns the Google contacts feed of each account into contact rows through nested operation
 * chains. The outer operation obtains account snapshots, the next builds one step per snapshot,
 * and that step downloads the feed and hands the parsed JSON to the storing operation as its
 * previous result. The order within a chain therefore matters: each consumer reads what the
 * operation before it produced, unless its input was set beforehand. The JSON is read defensively,
 * so a malformed entry is passed over while its neighbours are still imported.
 */
#include "people/contact_gmail_import.h"

#include "Core/operations/chain.h"
#include "Core/utilities/address_text.h"
#include "content/address_utility.h"
#include "google/account_operations.h"
#include "google/gmail_utility.h"
#include "platform/net/json_reader.h"
#include "platform/net/url.h"

using nlohmann::json;

namespace {

// Null stands alike for a value that is no object, a missing key and a value of another type,
// which lets callers chain lookups. The pointer refers into `object`, so it is usable only while
// that JSON lives unchanged.
const json* member(const json& object, const char* name, json::value_t type) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    if (it == object.end() || it->type() != type) return nullptr;
    return &*it;
}

// object.name.$t as text, "" when any step is missing or not of its type.
std::string text_value(const json& object, const char* name) {
    const json* holder = member(object, name, json::value_t::object);
    const json* value = holder ? member(*holder, "$t", json::value_t::string) : nullptr;
    return value ? value->get<std::string>() : "";
}

// The first link that has both an image type and a string href wins; links lacking either are
// passed over.
std::string photo_link(const json& entry) {
    const json* links = member(entry, "link", json::value_t::array);
    if (!links) return "";
    for (const auto& link : *links) {
        const json* type = member(link, "type", json::value_t::string);
        const json* href = member(link, "href", json::value_t::string);
        if (type && href && type->get<std::string>().starts_with("image"))
            return href->get<std::string>();
    }
    return "";
}

// Op needs an `account_shadow` member. Tolerance is set on each step so that one account's failure
// does not end the chain around it.
template <class Op>
std::shared_ptr<Op> contained(std::shared_ptr<VKOAccountShadow> shadow) {
    auto op = std::make_shared<Op>();
    op->account_shadow = std::move(shadow);
    make_tolerant(*op);
    return op;
}

}  // namespace

void VKOContactGmailImportOperation::execute() {
    run_children({std::make_shared<VKOGmailAccountsShadowDataOperation>(),
                  std::make_shared<VKOContactGmailMultipleAccountsImportOperation>()},
                 chain_mode::op_last);
}

void VKOContactGmailMultipleAccountsImportOperation::execute() {
    // A list set by the caller takes precedence over the previous result. An empty list is valid
    // and gives no steps; only an absent one is an error.
    if (!account_multiple_shadow)
        account_multiple_shadow = previous_result_as<VKOAccountShadowList>();
    if (!account_multiple_shadow) throw VKOError(data_error::missing_account);
    register_reducible_list<std::shared_ptr<VKOContact>>();
    VKOOperationList steps;
    for (const auto& shadow : *account_multiple_shadow)
        steps.push_back(contained<VKOContactGmailSingleAccountImportOperation>(shadow));
    run_children(steps, chain_mode::op_reduce);
}

void VKOContactGmailSingleAccountImportOperation::execute() {
    if (!account_shadow) throw VKOError(data_error::missing_account);
    run_children({contained<VKOContactGmailSingleAccountImportConnOperation>(account_shadow),
                  contained<VKOContactGmailSingleAccountImportDataOperation>(account_shadow)},
                 chain_mode::op_last);
}

std::optional<std::string> VKOContactGmailSingleAccountImportConnOperation::request_url() const {
    auto root = VKOGmailUtility::google_contacts_url();
    if (root.empty()) return std::nullopt;
    // The large max-results asks for the whole feed in one response, since nothing here requests a
    // second page.
    return platform::join_url(root, "m8/feeds/contacts/default/full") +
           "?alt=json&v=3.0&max-results=1000000";
}

std::any VKOContactGmailSingleAccountImportConnOperation::parse_data(const std::string& body) {
    return platform::read_json(body);
}

VKOContactList VKOContactGmailSingleAccountImportDataOperation::data(
    platform::entity::transaction& tx) {
    if (!account_shadow) throw VKOError(data_error::missing_account);
    // A previous result that is JSON but not an object, such as an array, is not taken over and
    // ends in invalid_input. A feed object without an entry array is different: it succeeds with
    // no contacts.
    if (!contacts_json) {
        auto previous = previous_result_as<json>();
        if (previous && previous->is_object()) contacts_json = std::move(previous);
    }
    if (!contacts_json) throw VKOError(operation_error::invalid_input);
    const json* feed = member(*contacts_json, "feed", json::value_t::object);
    const json* entries = feed ? member(*feed, "entry", json::value_t::array) : nullptr;
    if (!entries) return {};
    // The snapshot's account is looked up again inside this transaction, because it may have been
    // removed during the download. Without its mail address there is no provider to store the
    // contacts under.
    auto account = in_transaction(tx, account_shadow->account);
    auto provider = account ? account->mail() : std::nullopt;
    if (!provider || provider->empty()) return {};
    VKOContactList created;
    for (const auto& entry : *entries) {
        auto made = import_entry(entry, *provider, tx);
        created.insert(created.end(), made.begin(), made.end());
    }
    return created;
}

VKOContactList VKOContactGmailSingleAccountImportDataOperation::import_entry(
    const json& entry, const std::string& provider, platform::entity::transaction& tx) {
    const json* emails = member(entry, "gd$email", json::value_t::array);
    if (!emails) return {};
    VKOContactUtility::contact_fields fields;
    // A structured name wins as soon as the object exists, even if both of its parts come out
    // empty. The title is split into first and last name only when there is no such object.
    if (const json* name = member(entry, "gd$name", json::value_t::object)) {
        fields.first_name = text_value(*name, "gd$givenName");
        fields.last_name = text_value(*name, "gd$familyName");
    } else if (const json* title = member(entry, "title", json::value_t::object);
               title && member(*title, "$t", json::value_t::string)) {
        std::tie(fields.first_name, fields.last_name) =
            VKOAddressUtility::split_full_name(text_value(entry, "title"));
    }
    auto id = text_value(entry, "id");
    // Keeps what follows the last slash: "contacts/base/1a2b" becomes "1a2b", and an id without a
    // slash is kept whole.
    fields.identifier =
        id.substr(id.find_last_of('/') == std::string::npos ? 0 : id.find_last_of('/') + 1);
    fields.provider = provider;
    fields.address_type = kContactTypeGoogle;
    fields.photo_link = photo_link(entry);
    fields.skip_existing = true;
    VKOContactList created;
    // The fields are shared by all addresses of the entry, and only the address changes per round.
    // An entry with two usable addresses can thus give two contacts with the same identifier, name
    // and photo link.
    for (const auto& email : *emails) {
        const json* address = member(email, "address", json::value_t::string);
        if (!address) continue;
        fields.address = normalized_address(address->get<std::string>());
        // Checked after normalising, so text that normalises to nothing is dropped as well.
        if (fields.address.empty() || fields.address.find('@') == std::string::npos) continue;
        // A null result is left out of the returned list and the loop goes on with the next
        // address.
        if (auto contact = VKOContactUtility::update_contact(fields, tx))
            created.push_back(std::move(contact));
    }
    return created;
}
