// Plugs the sign-in and the label listing into the account layer, which
// cannot see the subsystems above it.
#pragma once

#include <memory>

#include "google/gmail_auth_flow.h"

// Called once at start-up, before the first account operation: every add
// (at first start and from the accounts pane) keeps its browser flow in
// `holder`, where the application's URL handler finds it; a new account's
// labels are listed by synchronisation's folder listing.
void install_account_services(std::shared_ptr<GmailAuthFlowProtocol> holder);

// The same with the holder of the synchronisation service installed in
// VKOLaunchServices at the time of each call, which the URL handler reads
// too (a service installed later takes over).
void install_account_services();
