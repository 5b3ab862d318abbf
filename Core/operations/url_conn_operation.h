// VKOUrlConnOperation: one plain HTTP request as an operation.
//
// Needs: `url` (a GET with the 60-second idle timeout) or a subclass whose
// make_request builds the request. Produces: parse_data of the body; the
// base keeps the body bytes as a std::string. Runs once; a second run is not
// supported.
// Fails with: operation_error::invalid_parameter without a request; the
// session's platform::http_error for every transport failure and for an
// answer outside 200...299 (kind status, with the status); whatever
// parse_data throws. A 2xx answer without a body finishes with no result and
// no error.
// Cancel: stops the request and finishes at once with no result; the
// request's own cancelled completion that follows changes nothing.
//
// The completion, and so the finish, runs on the HTTP session's completion
// thread, never on the operation's queue or the main thread.
//
// VKOUrlJsonConnOperation is the same request whose result is the body read
// as JSON (a nlohmann::json object, array or scalar); a body that is not JSON
// fails with platform::json_error.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Core/operations/base_operation.h"
#include "platform/net/http_session.h"

class VKOUrlConnOperation : public VKOBaseOperation {
  public:
    std::optional<std::string> url;
    // The idle timeout of the request made from `url`; subclasses use it too.
    std::chrono::milliseconds timeout = platform::default_http_timeout;

    // The running request, kept so that a cancel can stop it.
    std::shared_ptr<platform::http_task> data_task() const;

    // Builds the request when `url` is not set; the base throws
    // operation_error::invalid_parameter.
    virtual platform::http_request make_request();
    // The result made of a non-empty body; the base returns the bytes.
    virtual std::any parse_data(const std::string& body);
    virtual void start_task(platform::http_request request);
    virtual void handle_response(std::optional<std::string> body,
                                 std::optional<platform::http_response> response,
                                 std::exception_ptr error);
    // Ends the operation with the result and the error; the response is
    // there for subclasses.
    virtual void finish_response(std::any result,
                                 const std::optional<platform::http_response>& response,
                                 std::exception_ptr error);

    void execute() override;
    void cancel() override;

  private:
    mutable std::mutex task_mutex_;
    std::shared_ptr<platform::http_task> data_task_;
};

class VKOUrlJsonConnOperation : public VKOUrlConnOperation {
  public:
    std::any parse_data(const std::string& body) override;
};
