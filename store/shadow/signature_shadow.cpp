/*
 * Copies a signature's texts and flags into a snapshot, together with a snapshot of the account
 * that owns it.
 */
#include "store/shadow/signature_shadow.h"

#include "Core/error/errors.h"
#include "store/model/model.h"

// Absent texts and identifiers become empty strings; only a missing account is an error, checked
// after the plain fields are copied.
VKOSignatureShadow::VKOSignatureShadow(const std::shared_ptr<VKOSignature>& row)
    : zguid(row->zguid().value_or("")),
      sign_html(row->signHtml().value_or("")),
      sign_text(row->signText().value_or("")),
      sign_gmail(static_cast<std::int16_t>(row->signGmail())),
      sign_default(static_cast<std::int16_t>(row->signDefault())),
      sign_identifier(row->signIdentifier().value_or("")),
      signature(row) {
    auto owner = row->account();
    if (!owner) throw VKOError(data_error::missing_account);
    account = std::make_shared<VKOAccountShadow>(owner);
}

std::string VKOSignatureShadow::description() const {
    return "VKOSignatureShadow zguid=" + zguid + " account=" + account->zguid;
}
