// The two operations that carry every Google request: one typed query (or
// batch) through the account's REST service, and one authorised GET of a
// plain address through its HTTP fetcher service.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "google/service_fetcher_operation.h"
#include "platform/google/rest_query.h"

// Needs: `account_shadow` and what the subclass's build_query reads.
// Produces: the REST client's response object (a batch_result for a batch),
// or none for an answer without a body. Runs once; a cancel cancels the
// ticket. Fails with build_query's error or the REST client's, untranslated;
// build_query throwing gmail_error.skip_execute_query ends it with no result
// and no error.
class VKOQueryServiceConnGmailOperation : public VKOServiceFetcherGmailOperation {
  public:
    // A ready query: sent instead of calling build_query.
    platform::rest_query_ptr query;
    // Given to Gmail's threads, messages and history list queries only.
    std::uint64_t gmail_max_results = 40;
    std::optional<std::string> page_token;
    bool retryEnabled = true;
    bool should_fetch_next_page = false;
    platform::rest_upload_progress upload_progress_block;

    std::shared_ptr<platform::rest_ticket> ticket() const;
    // When the query was handed to the REST client.
    std::optional<std::chrono::system_clock::time_point> start_date() const;
    // The result as the REST client's object.
    platform::rest_object_ptr response() const {
        return result_as<platform::rest_object_ptr>().value_or(nullptr);
    }

    // The REST client's completion; the base finishes with both unchanged.
    virtual void query_completed(platform::rest_object_ptr object, std::exception_ptr error);
    // The query to send; the base throws gmail_error.missing_query.
    virtual platform::rest_query_ptr build_query();

    void service_ready(const std::shared_ptr<VKOGoogleServiceFetcher>& pair) override;
    void cancel_op(bool finish) override;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<platform::rest_ticket> ticket_;
    std::optional<std::chrono::system_clock::time_point> start_date_;
};

// Needs: `account_shadow`, or `fetcher_service` (then no account look-up is
// made), and an address. Produces: what parse_data makes of a non-empty
// body (the body itself in the base), none for an empty one. Fails with
// gmail_error.invalid_url without an address, with the fetch's error, or
// with parse_data's.
class VKOUrlServiceConnGmailOperation : public VKOServiceFetcherGmailOperation {
  public:
    std::optional<std::string> url;
    std::shared_ptr<platform::http_fetcher_service> fetcher_service;
    // What the answer may cost; a picture download narrows it.
    platform::http_limits limits = platform::http_limits::api();

    virtual std::optional<std::string> request_url() const;
    virtual std::any parse_data(const std::string& body);
    virtual void handle_response(std::optional<std::string> body, std::exception_ptr error);

    void execute() override;
    void service_ready(const std::shared_ptr<VKOGoogleServiceFetcher>& pair) override;

  private:
    void fetch(const std::shared_ptr<platform::http_fetcher_service>& service);
};

// The Gmail profile of "me" and the OAuth user-info document, each read as
// one JSON value.
class VKOFetchProfileGmailOperation : public VKOUrlServiceConnGmailOperation {
  public:
    std::optional<std::string> request_url() const override;
    std::any parse_data(const std::string& body) override;
};

class VKOFetchUserInfoGmailOperation : public VKOUrlServiceConnGmailOperation {
  public:
    std::optional<std::string> request_url() const override;
    std::any parse_data(const std::string& body) override;
};
