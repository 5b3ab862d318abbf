// The client's start-up once the store is open: one operation that runs four
// tolerant steps one after another on its own queue (a failing step never
// stops the next): the account manager (with the first sign-in), the minimal
// start-up (icons, attachments, the main interface, the app cycle, IDLE), the
// send-as aliases, and the contact import. It ends without error once the
// last step has ended.
#pragma once

#include <memory>

#include "Core/operations/base_operation.h"
#include "app/startup/launch_services.h"

class VKOStartAppOperationProtocol {
  public:
    virtual ~VKOStartAppOperationProtocol() = default;
    // Completes the main interface; any thread (schedules main-thread work).
    virtual void load_interface() = 0;
};

class VKOStartAppOperation : public VKOBaseOperation {
  public:
    bool import_contacts = true;
    std::weak_ptr<VKOStartAppOperationProtocol> startup_delegate;
    std::shared_ptr<VKOAddAccountCreateViewControllerProtocol> add_account_create_view_controller;

    // The services of the steps; the shared ones unless a test gives others.
    VKOLaunchServices* services = &VKOLaunchServices::shared();

    // Throws missing_add_account_view_controller without a welcome-screen
    // factory; otherwise builds and starts the chain.
    void execute() override;
};
