// Whether a failure is Gmail's "not found": an HTTP 404 as the client raises
// it, or as a stored VKOError of the "http" domain. And whether Gmail
// refused a request for good: the same request will be refused again.
#pragma once

#include <exception>

#include "Core/error/errors.h"
#include "platform/net/http_types.h"

inline bool is_not_found(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::http_error& e) {
        return e.kind() == platform::http_error_kind::status && e.status() == 404;
    } catch (const VKOError& e) {
        return e.domain() == "http" && e.code() == 404;
    } catch (...) {
        return false;
    }
}

// What Gmail answers to a request it will never take as it stands: a
// malformed or too large message, or something it names that it does not
// hold. Throttling, expired sign-ins and Gmail's own failures pass.
inline bool is_refused_for_good(const VKOError& error) {
    if (error.domain() != "http") return false;
    const int status = error.code();
    return status == 400 || status == 404 || status == 410 || status == 413;
}
