/*
 * Offers a URL to the stored sign-in flow and forgets the flow once accepted.
 */
#include "google/gmail_auth_flow.h"

bool resume_gmail_oauth_flow(GmailAuthFlowProtocol& holder, std::string_view url) {
    auto flow = holder.my_gmail_oauth_flow();
    if (!flow || !flow->resume(url)) return false;
    holder.set_my_gmail_oauth_flow(nullptr);
    return true;
}
