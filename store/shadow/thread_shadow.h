// The snapshot of a thread (one Gmail conversation).
#pragma once

#include <memory>
#include <string>

#include "store/shadow/account_shadow.h"

class VKOThread;

class VKOThreadShadow {
  public:
    // Throws data_error::missing_thread_id, then data_error::missing_account.
    explicit VKOThreadShadow(const std::shared_ptr<VKOThread>& row);

    std::string zguid;
    std::shared_ptr<VKOThread> thread;
    std::string gmail_thread_id;
    std::shared_ptr<VKOAccountShadow> account_shadow;

    std::string description() const;
};
