// Signatures in the composer: a stored signature dressed as a composer
// message for the signature editor, the choice of an account's signature,
// and the block that carries the signature in a draft body.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "composer/message/composer_message.h"

class VKOAccount;
class VKOSignature;
class VKOSignatureShadow;

// The quoted block of a source message, made ahead from its text and HTML;
// it stands for the quote only of exactly these two.
struct VKOPreparedQuote {
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::string quote;
};

// Input of the body of a new draft. Made from the sender and a signature
// (the sender's default one when none is given); the caller fills the rest.
class VKOComposerContentBag {
  public:
    VKOComposerContentBag(std::shared_ptr<VKOAccount> sender,
                          std::shared_ptr<VKOSignature> signature);

    composer_type composer_typex = composer_type::new_;
    composer_style composer_stylex = composer_style::html;
    std::optional<std::string> initial_text;
    std::optional<std::string> html;
    std::optional<std::string> custom_html;
    std::optional<std::string> text;
    std::shared_ptr<VKOMessage> reply_message;
    std::shared_ptr<VKOAccount> sender;
    std::shared_ptr<VKOSignature> signature;
    // Used in place of quoting text and html again when made of them.
    std::shared_ptr<const VKOPreparedQuote> prepared_quote;
};

// A signature edited in the composer's editor; recipients and sending
// answer nothing.
class VKOSignatureProxySender : public VKOComposerMessageProtocol {
  public:
    // Throws data_error::missing_account or draft_error::missing_sender_account
    // when the signature has no account.
    static std::shared_ptr<VKOSignatureProxySender> init(
        const std::shared_ptr<VKOSignature>& signature);

    std::shared_ptr<VKOSignatureShadow> signature_shadow;

    // A copy without folder, typography or listeners; none (logged) when the
    // signature lost its account.
    std::shared_ptr<VKOSignatureProxySender> mutable_copy() const;
    bool is_signature_editor() const override { return true; }
};

class VKOSignatureUtility {
  public:
    // Marked default, else marked from Gmail, else the first, else none;
    // signatures are taken in row order.
    static std::shared_ptr<VKOSignature> default_signature(const VKOAccount& account);
    static std::shared_ptr<VKOSignature> gmail_signature(const VKOAccount& account);
    enum class mark { sign_default, sign_gmail };
    static std::shared_ptr<VKOSignature> first_marked_signature(const VKOAccount& account,
                                                                mark flag);
    // signHtml for html, signText for plain, nothing for markdown.
    static std::string signature_content(const VKOSignature& signature, composer_style style);
};

class VKODraftSignatureUtility {
  public:
    // '<div class="gmail_signature">' + the content + "</div>"; the content is
    // empty unless the sender uses signatures and the bag has one.
    static std::string signature_block(const VKOComposerContentBag& bag);
};
