// What adds credentials to an HTTP request before it is sent.
#pragma once

#include <exception>
#include <functional>
#include <optional>

#include "platform/net/http_types.h"

namespace platform {

class http_authorizer {
  public:
    // The authorised request, or the failure that kept it from being
    // authorised. Runs exactly once, on any thread.
    using done_fn = std::function<void(std::optional<http_request>, std::exception_ptr)>;

    virtual ~http_authorizer() = default;
    virtual void authorize(http_request request, done_fn done) = 0;
    // The server refused the credentials the request carried: the next
    // authorize gets new ones first.
    virtual void credentials_refused(const http_request& request) = 0;
};

}  // namespace platform
