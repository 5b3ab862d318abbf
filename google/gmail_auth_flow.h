// Where the running browser sign-in is kept, so that the redirect the
// browser hands to the application can resume it.
#pragma once

#include <memory>
#include <string_view>

#include "platform/google/oauth_flow.h"

class GmailAuthFlowProtocol {
  public:
    virtual ~GmailAuthFlowProtocol() = default;
    // The running flow session, or none. Read and written on the main thread.
    virtual std::shared_ptr<platform::oauth_flow_session> my_gmail_oauth_flow() const = 0;
    virtual void set_my_gmail_oauth_flow(std::shared_ptr<platform::oauth_flow_session> flow) = 0;
};

// A holder that only keeps the flow: for a process without the app cycle.
class VKOGmailAuthFlowSlot final : public GmailAuthFlowProtocol {
  public:
    std::shared_ptr<platform::oauth_flow_session> my_gmail_oauth_flow() const override {
        return flow_;
    }
    void set_my_gmail_oauth_flow(std::shared_ptr<platform::oauth_flow_session> flow) override {
        flow_ = std::move(flow);
    }

  private:
    std::shared_ptr<platform::oauth_flow_session> flow_;
};

// The application's URL handler calls this first for every URL it is given
// (a second launch with the URL hands it over to the running instance): true
// when the URL was the running flow's redirect, which then ends the flow and
// clears it; false when the URL is for the handler's other uses.
bool resume_gmail_oauth_flow(GmailAuthFlowProtocol& holder, std::string_view url);
