// The four sources the fetch asks, in this order: the address book, the
// Google contact photos of the user's accounts, Gravatar and the icon
// service. Each is an operation whose result is one VKOIconFetch for the
// address (with a picture or without), or nothing when it failed (its input
// missing: operation_error.invalid_input). Every outside picture goes
// through the safe decoder; downloads are capped as pictures.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Core/operations/operation.h"
#include "Core/operations/url_conn_operation.h"
#include "google/query_service_operation.h"
#include "people/icon_types.h"

class VKOAccountShadow;

// The address book: the picture of the first person with this address that
// has one (full image before thumbnail). Fails with
// icon_error.contacts_not_authorized without access, or the book's error.
class VKOIconContactOperation : public VKOOperation<VKOIconFetch> {
  public:
    std::optional<std::string> mail;
    void execute() override;
    static VKOIconFetch contact_icon(const std::string& mail);
};

// The Google contact photo: for each enabled Gmail account in order, the
// stored photo link of the address that belongs to that account, fetched
// with that account's authorisation. A link goes out only when it lies on
// the contacts service's own origin (setting "google_contacts_url").
class VKOIconGmailOperation : public VKOOperation<VKOIconFetch> {
  public:
    VKOIconShadowPtr mail_icon;
    void execute() override;
};

class VKOIconMultipleAccountsGmailOperation : public VKOOperation<VKOIconFetch> {
  public:
    VKOIconShadowPtr mail_icon;
    std::optional<std::vector<std::shared_ptr<VKOAccountShadow>>> accounts;
    void execute() override;
};

// Result: the downloaded picture (VKOImagePtr) or nothing.
class VKOIconSingleAccountGmailOperation : public VKOBaseOperation {
  public:
    std::optional<std::string> mail;
    std::shared_ptr<VKOAccountShadow> account_shadow;
    void execute() override;
};

class VKOGmailIconConnOperation : public VKOUrlServiceConnGmailOperation {
  public:
    VKOGmailIconConnOperation();
    // The first stored link that names this operation's account (compared
    // without percent-encoding and case) and lies on the contacts service.
    std::optional<std::string> photo_url();
    std::optional<std::string> request_url() const override;
    std::any parse_data(const std::string& body) override;
    bool should_execute() override;

  private:
    std::optional<std::string> chosen_;
};

class VKOIconFetchGmailOperation : public VKOOperation<VKOIconFetch> {
  public:
    std::optional<std::string> mail;
    std::shared_ptr<VKOAccountShadow> account_shadow;
    VKOImagePtr image;
    void execute() override;
};

// Gravatar, by the MD5 of the normalised address, at the address of the
// setting "gravatar_url" (default the public service).
class VKOIconGravatarOperation : public VKOOperation<VKOIconFetch> {
  public:
    std::optional<std::string> mail;
    void execute() override;
};

class VKOIconGravatarConnOperation : public VKOUrlConnOperation {
  public:
    std::optional<std::string> mail;
    platform::http_request make_request() override;
    std::any parse_data(const std::string& body) override;
};

class VKOIconFetchGravatarOperation : public VKOOperation<VKOIconFetch> {
  public:
    std::optional<std::string> mail;
    VKOImagePtr image;
    void execute() override;
};

// A picture found for a domain.
struct VKOStorageIconDomain {
    std::string domain;
    VKOImagePtr image;
};

// The pictures that ship with the program for well-known senders, by a
// pattern their domain contains. Built once, read-only afterwards.
class VKOCustomIcons {
  public:
    static VKOCustomIcons& shared();
    VKOImagePtr icon_for_domain(const std::optional<std::string>& domain) const;
    void fill_custom_icons();
    void add_custom_icon(const std::string& image_name, const std::string& pattern);
    // Domain pattern to the name of its picture, decoded only when a sender
    // of that domain asks for it: most of them are never shown.
    std::map<std::string, std::string> custom_icons;
};

// The built-in picture of the address's domain (whole, else registrable);
// none for Google's and the consumer mail domains.
std::optional<VKOStorageIconDomain> custom_icon_domain(const std::string& mail);

// The icon service: the built-in picture, then the service asked for the
// registrable domain and, when that gave no picture, the whole domain. The
// service is asked only when its four settings are there: "icon_service_url",
// "icon_service_header", "icon_service_user" and "icon_service_password".
class VKOIconStorageOperation : public VKOOperation<VKOIconFetch> {
  public:
    std::optional<std::string> mail;
    void execute() override;
};

class VKOIconStorageCustomIconOperation : public VKOOperation<VKOStorageIconDomain> {
  public:
    std::optional<std::string> mail;
    void execute() override;
};

// Result: a VKOStorageIconDomain with a decoded picture; any other answer
// (an error page, a body that is no picture) gives nothing.
class VKOIconStorageConnOperation : public VKOUrlConnOperation {
  public:
    VKOIconStorageConnOperation();
    std::string qdKAuthValue;
    std::string qdKey;
    std::string qdValue;
    std::optional<std::string> api_url;
    std::optional<std::string> domain;

    // Whether the endpoint and the three credential values are all set.
    bool configured() const;
    platform::http_request make_request() override;
    std::any parse_data(const std::string& body) override;
};

class VKOIconFetchStorageOperation : public VKOOperation<VKOIconFetch> {
  public:
    std::optional<std::string> mail;
    std::optional<std::string> domain;
    VKOImagePtr image;
    void execute() override;
};
