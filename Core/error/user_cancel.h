// Whether a failure is a sign-in the user stopped (or the program stopped
// for them): it ended as asked, and is never told as an error.
#pragma once

#include "Core/error/errors.h"

inline bool is_user_cancel(const VKOError& error) {
    return error.is(gmail_error::user_canceled) || error.is(login_error::cancel);
}
