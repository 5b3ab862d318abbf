// Maps a method and a path to the handler of one service call, checks the
// bearer token of authenticated routes and turns google_error into Google's
// error answer. One table serves top-level requests and batch parts alike.
#pragma once

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/fake_google/fake/http_types.h"
#include "tests/fake_google/fake/state.h"

namespace fake_google {

class mailbox;

struct route_context {
    fake_state& state;
    const fake_request& request;
    std::vector<std::string> params;  // the path pattern's groups, percent-decoded
    mailbox* account = nullptr;       // the token's account on authenticated routes
    // Runs one part of a batch through the whole dispatch (journal, failures,
    // routing); set for every route.
    std::function<fake_response(const fake_request&, const std::string& content_id, int index)>
        dispatch_part;
};

using route_handler = std::function<fake_response(route_context&)>;

enum class route_auth { none, bearer };

class router {
  public:
    // locked: the handler runs under the state's mutex (all but the batch
    // route, whose parts take the lock one by one).
    void add(std::string method, const std::string& pattern, route_auth auth, route_handler handler,
             bool locked = true);

    fake_response dispatch(fake_state& state, const fake_request& request,
                           const decltype(route_context::dispatch_part)& dispatch_part) const;

  private:
    struct route {
        std::string method;
        std::regex pattern;
        route_auth auth;
        route_handler handler;
        bool locked;
    };
    std::vector<route> routes_;
};

// Gmail's userId must be "me" or the token's own address.
void check_user(const route_context& ctx, const std::string& user_id);

}  // namespace fake_google
