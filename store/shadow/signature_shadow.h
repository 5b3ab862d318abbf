// The snapshot of a signature of an account or alias.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store/shadow/account_shadow.h"

class VKOSignature;

class VKOSignatureShadow {
  public:
    // Throws data_error::missing_account.
    explicit VKOSignatureShadow(const std::shared_ptr<VKOSignature>& row);

    std::string zguid;
    std::string sign_html;
    std::string sign_text;
    std::int16_t sign_gmail = 0;
    std::int16_t sign_default = 0;
    std::string sign_identifier;
    std::shared_ptr<VKOSignature> signature;
    std::shared_ptr<VKOAccountShadow> account;

    std::string description() const;
};
