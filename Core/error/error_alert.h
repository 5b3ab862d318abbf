// What an alert tells the user of a failure: what happened and what they can
// do, in words. The error itself keeps its description for the log (the
// enumeration's own text, or the platform's generic text with domain and
// code); an alert never shows that generic text, a raw HTTP or library
// message, nor a program type name.
#pragma once

#include <string>

#include "Core/error/errors.h"

// The body of the alert that tells `error`. An error whose description was
// written for the user (a refused sign-in, a label Gmail would not delete)
// is told as it is; the enumerations' own short texts ("Invalid Email",
// "A generic error has occured") come first, followed by what happened and
// what to do; every other failure is told by its enumeration and case, or
// for failures of the platform layers by their kind.
std::string error_alert_text(const VKOError& error);
