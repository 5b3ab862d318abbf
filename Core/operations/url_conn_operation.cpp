/*
 * Runs one HTTP request and turns its completion into the end of the operation. execute chooses
 * the request and start_task hands it to the shared session; the completion then goes through
 * handle_response, parse_data and finish_response to finish_op. The task pointer is used by both
 * the starting and the cancelling thread, so task_mutex_ guards it.
 */
#include "Core/operations/url_conn_operation.h"

#include "platform/net/json_reader.h"

std::shared_ptr<platform::http_task> VKOUrlConnOperation::data_task() const {
    std::lock_guard lock(task_mutex_);
    return data_task_;
}

platform::http_request VKOUrlConnOperation::make_request() {
    throw VKOError(operation_error::invalid_parameter);
}

std::any VKOUrlConnOperation::parse_data(const std::string& body) {
    return body;
}

void VKOUrlConnOperation::execute() {
    platform::http_request request;
    if (url) {
        request.url = *url;
        request.timeout = timeout;
    } else {
        request = make_request();
    }
    start_task(std::move(request));
}

void VKOUrlConnOperation::start_task(platform::http_request request) {
    // The operation must already be owned by a shared_ptr. The completion captures this one, which
    // keeps the operation alive while the request runs.
    auto self = std::static_pointer_cast<VKOUrlConnOperation>(shared_from_this());
    auto task = platform::http_session::shared().start(
        std::move(request), [self](platform::http_result result) {
            std::optional<std::string> body;
            // The body is moved out before the response is passed on, so finish_response must not
            // look for the bytes in the response.
            if (result.response) body = std::move(result.response->body);
            std::exception_ptr error;
            if (result.error) error = std::make_exception_ptr(std::move(*result.error));
            self->handle_response(std::move(body), std::move(result.response), error);
        });
    {
        std::lock_guard lock(task_mutex_);
        data_task_ = task;
    }
    // A cancel that came while the request was being made found no task.
    if (is_cancelled()) task->cancel();
}

void VKOUrlConnOperation::handle_response(std::optional<std::string> body,
                                          std::optional<platform::http_response> response,
                                          std::exception_ptr error) {
    if (error) {
        finish_response({}, response, error);
        return;
    }
    // parse_data is not called for an empty answer, such as a 204, so an override can count on at
    // least one byte.
    if (!body || body->empty()) {
        finish_response({}, response, nullptr);
        return;
    }
    std::any parsed;
    try {
        parsed = parse_data(*body);
    } catch (...) {
        // What parse_data throws becomes the operation's error instead of escaping into the
        // session's completion call.
        finish_response({}, response, std::current_exception());
        return;
    }
    finish_response(std::move(parsed), response, nullptr);
}

void VKOUrlConnOperation::finish_response(std::any result,
                                          const std::optional<platform::http_response>&,
                                          std::exception_ptr error) {
    finish_op(std::move(result), std::move(error), true);
}

void VKOUrlConnOperation::cancel() {
    // Finish as cancelled first: the request's own cancelled completion, which
    // may arrive on another thread at once, must find the operation done.
    VKOBaseOperation::cancel();
    if (auto task = data_task()) task->cancel();
}

std::any VKOUrlJsonConnOperation::parse_data(const std::string& body) {
    return platform::read_json(body);
}
