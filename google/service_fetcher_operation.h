// Finding, or making once, the Gmail or Calendar service pair of a request's
// account: the base of every Google request operation.
//
// Needs: `account_shadow`. Produces: the account's VKOGoogleServiceFetcher,
// handed to service_ready (the base finishes with it as the result). Runs
// once. Fails with data_error.missing_account without a snapshot, with the
// archive's error when the token data is damaged, with
// gmail_error.missing_service when the account (an alias's owner) has no
// token data.
//
// One pair per account and service: kept in the process-wide tables
// "gmail_service" and "calendar_service", keyed by the account's zguid, made
// again when the account's token data has changed (a new sign-in), dropped
// by forget_account when the account is removed. An alias uses the pair of
// its owning account.
#pragma once

#include <memory>
#include <string>

#include "Core/operations/operation.h"
#include "platform/google/authorized_fetch.h"
#include "platform/google/rest_service.h"

class VKOAccountShadow;

enum class query_service_mode { service_gmail, service_calendar };

// One account's REST service object and HTTP fetcher service, sharing one
// authorizer.
class VKOGoogleServiceFetcher {
  public:
    VKOGoogleServiceFetcher(std::shared_ptr<platform::rest_service> service,
                            std::shared_ptr<platform::http_fetcher_service> fetcher_service)
        : service(std::move(service)), fetcher_service(std::move(fetcher_service)) {}

    const std::shared_ptr<platform::rest_service> service;
    const std::shared_ptr<platform::http_fetcher_service> fetcher_service;
};

class VKOServiceFetcherGmailOperation
    : public VKOOperation<std::shared_ptr<VKOGoogleServiceFetcher>> {
  public:
    // Written by execute from required_service_mode.
    query_service_mode service_mode = query_service_mode::service_gmail;
    std::shared_ptr<VKOAccountShadow> account_shadow;

    // The service the request uses; calendar requests override it.
    virtual query_service_mode required_service_mode() const;
    // Called once the pair is known, on the caller's thread (snapshot cache)
    // or a background thread (table); the base finishes with the pair.
    virtual void service_ready(const std::shared_ptr<VKOGoogleServiceFetcher>& pair);

    void execute() override;

    // Drops the account's pairs, so that nothing keeps using its grant.
    static void forget_account(const std::string& account_zguid);

    // A pair for an authorizer: what the sign-in uses before the account is
    // stored, and what the tables make for an account. `label` names the
    // callback queue: the address followed by "_gmail" or "_calendar".
    static std::shared_ptr<VKOGoogleServiceFetcher> make_service_fetcher(
        query_service_mode mode, std::shared_ptr<platform::http_authorizer> authorizer,
        const std::string& mail);

  private:
    void look_up_in_table(const std::shared_ptr<VKOAccountShadow>& shadow);
    void hand_off(std::shared_ptr<VKOGoogleServiceFetcher> pair);
};
