/*
 * Asks the address book, Google contacts, Gravatar and the built-in or service pictures for the
 * picture of one address, and ends each search in a VKOIconFetch record. A record with valid set
 * and no image means that the source was asked and had nothing; a missing input or a refused
 * address book is thrown as an error instead. The address book is read directly, while the other
 * sources run a chain of child operations in which a later step reads what earlier ones produced.
 * The last step of such a chain turns the picture found, if any, into the record. The table of
 * built-in pictures is the one piece of state shared between fetches.
 */
#include "people/icon_modules.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Core/logging/log.h"
#include "Core/settings/service_settings.h"
#include "Core/utilities/address_text.h"
#include "Core/utilities/string_utilities.h"
#include "google/account_operations.h"
#include "google/gmail_utility.h"
#include "people/contact_utility.h"
#include "people/icon_lookup.h"
#include "platform/image/image_decoder.h"
#include "platform/net/url.h"
#include "platform/system/address_book.h"
#include "store/shadow/account_shadow.h"

namespace {

// Avatars are stored and drawn far smaller than this: a larger photo is
// decoded no larger than needed for it, which keeps one big JPEG from
// holding the one-at-a-time fetch queue.
constexpr int kAvatarPixels = 256;

// Null stands for "no picture" throughout: empty input gives it without calling the decoder, and
// callers test the result before they use it.
VKOImagePtr decoded(std::string_view bytes) {
    if (bytes.empty()) return nullptr;
    return platform::decode_image(bytes, 1.0, {}, kAvatarPixels);
}

// The text with its %XX sequences decoded; none for a malformed sequence.
std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text. In "a%40" the sign is at 1 and 1 + 2 is below the
        // size 4, so 4 and 0 give 64, the character "@"; "%4" fails, since 0 + 2 is not below 2.
        if (i + 2 >= text.size()) return std::nullopt;
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = hex(text[i + 1]);
        const int low = hex(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(char(high * 16 + low));
        // Skips the two digits; the loop's own step then passes the last of them.
        i += 2;
    }
    return out;
}

// Every started group of 3 bytes becomes 4 characters, so 5 bytes need 4 * (7 / 3) = 8. The
// encoder also writes a closing zero byte, which falls on the string's own terminator and is not
// part of the counted length.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(std::size_t(std::max(written, 0)));
    return out;
}

// The length test has to come first: with a shorter text the unsigned subtraction would wrap and
// substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

constexpr std::string_view google_domain = "google.com";
constexpr std::string_view gmail_domain = "gmail.com";
constexpr std::string_view google_no_reply = "no-reply@accounts.google.com";

}  // namespace

// Address book.

void VKOIconContactOperation::execute() {
    if (!mail) throw VKOError(operation_error::invalid_input);
    finish(contact_icon(*mail), nullptr);
}

// Throws when the address book is absent or not authorized, so that this is not mistaken for a
// person without a picture, who gives a valid record with a null image.
VKOIconFetch VKOIconContactOperation::contact_icon(const std::string& mail) {
    VKOIconFetch record;
    record.mail = mail;
    record.icon_type = icon_module_type::icon_contacts;
    record.valid = true;
    auto book = platform::current_address_book();
    if (!book || book->status() != platform::address_book_status::authorized)
        throw VKOError(icon_error::contacts_not_authorized);
    // Several persons can match one address. The first with a picture that decodes wins, and for
    // each person the thumbnail is tried only when the full image gives nothing.
    for (const auto& person : book->persons_matching(normalized_address(mail))) {
        auto image = decoded(person.image_data);
        if (!image) image = decoded(person.thumbnail_data);
        if (image) {
            record.image = std::move(image);
            break;
        }
    }
    return record;
}

// Google contact photos.

void VKOIconGmailOperation::execute() {
    // The account list is the result of the first child; the second picks it up through
    // previous_result_as, so their order in the chain matters.
    auto accounts = std::make_shared<VKOGmailAccountsShadowDataOperation>();
    auto attempts = std::make_shared<VKOIconMultipleAccountsGmailOperation>();
    attempts->mail_icon = mail_icon;
    make_tolerant(*attempts);
    run_children({accounts, attempts}, chain_mode::op_last);
}

// Builds one attempt per account, in list order, and a closing record step. An empty list is
// accepted and leaves the record step alone, which then reports no image; a missing list is an
// error.
void VKOIconMultipleAccountsGmailOperation::execute() {
    if (auto previous = previous_result_as<std::vector<std::shared_ptr<VKOAccountShadow>>>())
        accounts = std::move(previous);
    if (!mail_icon || !accounts) throw VKOError(operation_error::invalid_input);
    VKOOperationList steps;
    for (const auto& account : *accounts) {
        auto attempt = std::make_shared<VKOIconSingleAccountGmailOperation>();
        attempt->mail = mail_icon->mail;
        attempt->account_shadow = account;
        make_tolerant(*attempt);
        attempt->interrupt_chain_on_result = true;
        steps.push_back(attempt);
    }
    auto record = std::make_shared<VKOIconFetchGmailOperation>();
    record->mail = mail_icon->mail;
    // The attempts may cut the chain short once one has a result; this flag is there so that the
    // record is still built from that result.
    record->ensure_execution = true;
    steps.push_back(record);
    run_children(steps, chain_mode::op_last);
}

// The first child yields the photo links for this address as seen by one account, and the second
// downloads the one that photo_url picks among them.
void VKOIconSingleAccountGmailOperation::execute() {
    if (!mail || !account_shadow) throw VKOError(operation_error::invalid_input);
    auto links = std::make_shared<VKOPhotoLinkDataOperation>();
    links->mail = mail;
    links->account_mail = account_shadow->mail;
    make_tolerant(*links);
    auto download = std::make_shared<VKOGmailIconConnOperation>();
    download->account_shadow = account_shadow;
    make_tolerant(*download);
    run_children({links, download}, chain_mode::op_last);
}

VKOGmailIconConnOperation::VKOGmailIconConnOperation() {
    limits = platform::http_limits::image();
}

// Returns the first link whose decoded, lower-cased text contains the account's address, or none.
// Decoding is needed because a link may write "@" as "%40". It serves the comparison only: the
// link is returned with its escapes intact.
std::optional<std::string> VKOGmailIconConnOperation::photo_url() {
    log_error = false;
    if (!account_shadow) return std::nullopt;
    const std::string account = root_lower(account_shadow->mail);
    auto links = previous_result_as<std::vector<std::string>>();
    // An empty account must stop here, since searching for an empty text succeeds in every link.
    if (!links || account.empty()) return std::nullopt;
    // The account's token may only travel to the contacts service itself.
    const std::string service = VKOGmailUtility::google_contacts_url();
    for (const auto& link : *links) {
        auto plain = percent_decoded(link);
        if (!plain || root_lower(*plain).find(account) == std::string::npos) continue;
        // Both conditions must hold: a link on the service's origin is still passed over when it
        // is neither secure nor loopback.
        if (!platform::same_origin(link, service) || !platform::is_secure_or_loopback(link))
            continue;
        return link;
    }
    return std::nullopt;
}

// Picks the link once and keeps it, so request_url returns the very link that passed the checks.
// It therefore has to run before request_url.
bool VKOGmailIconConnOperation::should_execute() {
    chosen_ = photo_url();
    return chosen_.has_value();
}

std::optional<std::string> VKOGmailIconConnOperation::request_url() const {
    return chosen_;
}

// The value must be stored as a VKOImagePtr, the type the record step asks for. A body that does
// not decode gives an empty result, which that step passes over.
std::any VKOGmailIconConnOperation::parse_data(const std::string& body) {
    if (auto image = decoded(body)) return image;
    return {};
}

// Takes the first non-null picture among the earlier steps and, when it came from an account's
// attempt, remembers that account. The record names the account only together with an image.
void VKOIconFetchGmailOperation::execute() {
    for (const auto& op : previous_ops()) {
        auto picture = op->result_as<VKOImagePtr>();
        if (!picture || !*picture) continue;
        image = *picture;
        if (auto attempt = std::dynamic_pointer_cast<VKOIconSingleAccountGmailOperation>(op))
            account_shadow = attempt->account_shadow;
        break;
    }
    if (!mail) throw VKOError(operation_error::invalid_input);
    VKOIconFetch record;
    record.mail = mail;
    record.image = image;
    record.icon_type = icon_module_type::icon_gmail;
    if (image && account_shadow) record.gmail_mail = account_shadow->mail;
    record.valid = true;
    finish(std::move(record), nullptr);
}

// Gravatar.

void VKOIconGravatarOperation::execute() {
    // The record step accepts a missing download result and then makes a record without an image,
    // so an address unknown to Gravatar is still an answer.
    if (!mail) throw VKOError(operation_error::invalid_input);
    auto download = std::make_shared<VKOIconGravatarConnOperation>();
    download->mail = mail;
    make_tolerant(*download);
    auto record = std::make_shared<VKOIconFetchGravatarOperation>();
    record->mail = mail;
    make_tolerant(*record);
    run_children({download, record}, chain_mode::op_last);
}

platform::http_request VKOIconGravatarConnOperation::make_request() {
    if (!mail) throw VKOError(operation_error::invalid_input);
    // The address is normalized before hashing, because any difference in spelling would give
    // another hash and miss the picture.
    const md5_bytes digest = md5_digest(normalized_address(*mail));
    std::string hex;
    // Each byte becomes exactly two lower-case digits, 10 giving "0a", so the 16 bytes make 32
    // characters. The buffer's third place holds the terminator.
    for (std::uint8_t byte : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02hhx", byte);
        hex += pair;
    }
    auto base = service_url_setting("gravatar_url", "https://www.gravatar.com/avatar/");
    if (!base) throw VKOError(operation_error::invalid_parameter);
    platform::http_request request;
    // The hash is appended with no separator, so a configured base has to end as the default does,
    // with its slash. "d=404" makes Gravatar answer with an error when it has no picture;
    // otherwise its placeholder would be taken for the person's own. The size asked for equals
    // kAvatarPixels.
    request.url = *base + hex + "?s=256&d=404";
    if (!platform::parse_url(request.url)) throw VKOError(operation_error::invalid_parameter);
    request.timeout = std::chrono::seconds(60);
    request.limits = platform::http_limits::image();
    return request;
}

std::any VKOIconGravatarConnOperation::parse_data(const std::string& body) {
    if (auto image = decoded(body)) return image;
    return {};
}

void VKOIconFetchGravatarOperation::execute() {
    if (auto previous = previous_result_as<VKOImagePtr>()) image = *previous;
    if (!mail) throw VKOError(operation_error::invalid_input);
    VKOIconFetch record;
    record.mail = mail;
    record.image = image;
    record.icon_type = icon_module_type::icon_gravatar;
    record.valid = true;
    finish(std::move(record), nullptr);
}

// Built-in pictures.

VKOCustomIcons& VKOCustomIcons::shared() {
    // The language runs this initializer once even when threads arrive together, and the table is
    // filled before anyone gets the reference. The object is never deleted, so it stays usable
    // while the process exits.
    static VKOCustomIcons* icons = [] {
        auto* made = new VKOCustomIcons;
        made->fill_custom_icons();
        return made;
    }();
    return *icons;
}

// A pattern may match anywhere in the domain: "mail.facebook.com" contains "facebook." and gives
// "sender_facebook". The first match ends the search, in the container's order and not that of the
// table in fill_custom_icons.
VKOImagePtr VKOCustomIcons::icon_for_domain(const std::optional<std::string>& domain) const {
    if (!domain || custom_icons.empty()) return nullptr;
    for (const auto& [pattern, name] : custom_icons)
        if (domain->find(pattern) != std::string::npos) return VKOImage::named(name);
    return nullptr;
}

// Patterns are the keys, so several may share one picture but each has a single picture: a
// repeated pattern keeps its first. Pictures without a file are left out here, so look-ups do not
// match a name that has none.
void VKOCustomIcons::add_custom_icon(const std::string& image_name, const std::string& pattern) {
    const std::string name = "sender_" + image_name;
    if (!VKOImage::named_file(name)) {
        log_warn("missing image for " + image_name);
        return;
    }
    if (custom_icons.count(pattern)) {
        log_warn("image already present for " + pattern);
        return;
    }
    custom_icons.emplace(pattern, name);
}

void VKOCustomIcons::fill_custom_icons() {
    // Each pair is the picture, then the pattern. A pattern with a closing dot leaves the ending
    // open, so "yahoo." fits "yahoo.com" and "yahoo.fr", while "me.com" fixes it.
    static const std::pair<const char*, const char*> table[] = {
        {"amazon", "amazon."},
        {"aol", "aol."},
        {"facebook", "facebookmail."},
        {"facebook", "facebook."},
        {"tenderapp", "tenderapp."},
        {"appnet", ".app."},
        {"twitter", "twitter."},
        {"itunes", "itunes."},
        {"yahoo", "yahoo."},
        {"icloud", "icloud."},
        {"icloud", "me.com"},
        {"icloud", "mac.com"},
        {"delicious", "delicious."},
        {"digg", "digg."},
        {"dropbox", "dropbox."},
        {"flickr", "flickr."},
        {"skype", "skype."},
        {"foursquare", "foursquare."},
        {"instagram", "instagram."},
        {"linkedin", "linkedin."},
        {"myspace", "myspace."},
        {"path", "path."},
        {"dribbbler", "dribbbler."},
        {"picasa", "picasa."},
        {"pininterest", "pininterest."},
        {"stumble", "stumblemail."},
        {"vimeo", "vimeo."},
        {"yelp", "yelp."},
        {"youtube", "youtube."},
        {"hockey", "hockeyapp."},
        {"spotify", "spotifymail."},
        {"aboutme", "mail.about.me"},
        {"dropbox", "dropboxmail."},
        {"chase", "alertsp.chase.com"},
        {"twitch", "twitch."},
        {"googlecom", "google.com"},
        {"googlecom", "googlemail.com"},
    };
    for (const auto& [image, pattern] : table) add_custom_icon(image, pattern);
}

// Returns the picture with the domain that matched, the full one being tried before the reduced
// one. Some endings are refused before the table is read: "amazon.co.uk" gives none although
// "amazon." would fit.
std::optional<VKOStorageIconDomain> custom_icon_domain(const std::string& mail) {
    auto full = mail_domain(mail);
    if (!full) return std::nullopt;
    auto reduced = reduced_mail_domain(mail);
    const std::string lower = root_lower(*full);
    // Addresses under google.com get no built-in picture, except the account service's no-reply
    // sender. "googlemail.com" has neither this ending nor the gmail.com one, so it still reaches
    // the table.
    if (ends_with(lower, google_domain) &&
        root_lower(mail).find(google_no_reply) == std::string::npos)
        return std::nullopt;
    if (ends_with(lower, gmail_domain) || ends_with(lower, "co.uk") || ends_with(lower, "co.au"))
        return std::nullopt;
    const auto& icons = VKOCustomIcons::shared();
    if (auto image = icons.icon_for_domain(full)) return VKOStorageIconDomain{*full, image};
    if (reduced) {
        if (auto image = icons.icon_for_domain(reduced))
            return VKOStorageIconDomain{*reduced, image};
    }
    return std::nullopt;
}

// The icon service.

void VKOIconStorageOperation::execute() {
    // The order of the steps is the order of preference, because the record step takes the first
    // result it meets: the built-in picture, then the service's answer for the reduced domain,
    // then for the full one.
    if (!mail) throw VKOError(operation_error::invalid_input);
    VKOOperationList steps;
    auto custom = std::make_shared<VKOIconStorageCustomIconOperation>();
    custom->mail = mail;
    make_tolerant(*custom);
    steps.push_back(custom);

    auto ask_service = [&](const std::optional<std::string>& domain) {
        if (!domain) return;
        auto conn = std::make_shared<VKOIconStorageConnOperation>();
        // Without full settings no request step is added, and the built-in picture remains the one
        // source. The flag is static, so the notice is logged once per process and not for each
        // address.
        if (!conn->configured()) {
            static std::once_flag logged;
            std::call_once(logged, [] {
                log_info("icon service not configured: sender domains are not looked up");
            });
            return;
        }
        conn->domain = domain;
        make_tolerant(*conn);
        conn->interrupt_chain_on_result = true;
        steps.push_back(conn);
    };
    ask_service(reduced_mail_domain(*mail));
    ask_service(mail_domain(*mail));

    auto record = std::make_shared<VKOIconFetchStorageOperation>();
    record->mail = mail;
    record->ensure_execution = true;
    steps.push_back(record);
    run_children(steps, chain_mode::op_last);
}

void VKOIconStorageCustomIconOperation::execute() {
    if (!mail) throw VKOError(operation_error::invalid_input);
    if (auto found = custom_icon_domain(*mail)) return finish(std::move(*found), nullptr);
    // An empty result is not an error; the record step finds nothing of its type here and goes on
    // to the next step.
    finish({}, nullptr);
}

VKOIconStorageConnOperation::VKOIconStorageConnOperation()
    : qdKAuthValue(service_setting("icon_service_header")),
      qdKey(service_setting("icon_service_user")),
      qdValue(service_setting("icon_service_password")),
      api_url(service_url_setting("icon_service_url")) {
    // The credential header must never be handed to another origin.
}

// All four settings are needed; a partly filled set counts as not configured. make_request tests
// this again, as it dereferences the URL.
bool VKOIconStorageConnOperation::configured() const {
    return api_url && !qdKAuthValue.empty() && !qdKey.empty() && !qdValue.empty();
}

platform::http_request VKOIconStorageConnOperation::make_request() {
    if (!domain) throw VKOError(operation_error::invalid_input);
    if (!configured()) throw VKOError(operation_error::invalid_parameter);
    platform::http_request request;
    request.method = "POST";
    request.url = *api_url;
    request.timeout = std::chrono::seconds(60);
    request.limits = platform::http_limits::image();
    // The request carries a credential: a redirect would hand it elsewhere.
    request.follow_redirects = false;
    request.body = nlohmann::json{{"domain", *domain}, {"version", 1}}.dump();
    // qdKAuthValue holds the header's name, not its value; the value is the base64 of user, colon
    // and password, with no scheme word before it. The body must be complete by now, since its
    // length is measured here.
    request.headers = {
        {"Content-Type", "application/json; charset=utf-8"},
        {qdKAuthValue, base64(qdKey + ":" + qdValue)},
        {"Content-Length", std::to_string(request.body.size())},
    };
    return request;
}

std::any VKOIconStorageConnOperation::parse_data(const std::string& body) {
    auto image = decoded(body);
    if (!image) return {};
    // The domain travels with the image so that the record can tell which of the two domain
    // requests was answered.
    return VKOStorageIconDomain{domain.value_or(""), std::move(image)};
}

void VKOIconFetchStorageOperation::execute() {
    // The built-in step and the service requests yield the same type, so one loop serves both.
    // When none has a result the record goes out without an image.
    for (const auto& op : previous_ops()) {
        if (auto found = op->result_as<VKOStorageIconDomain>()) {
            domain = found->domain;
            image = found->image;
            break;
        }
    }
    if (!mail) throw VKOError(operation_error::invalid_input);
    VKOIconFetch record;
    record.mail = mail;
    record.image = image;
    record.icon_type = icon_module_type::icon_storage;
    record.domain = domain;
    record.valid = true;
    finish(std::move(record), nullptr);
}
