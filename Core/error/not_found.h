// Whether a failure is Gmail's "not found": an HTTP 404 as the client raises
// it, or as a stored VKOError of the "http" domain.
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
