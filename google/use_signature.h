// Whether an account's or alias's signature goes into the bodies of its new
// messages, replies and forwards (`useSignature`): exactly when its
// signature shows something, a text or a picture. The send-as import and a
// saved signature set it, so a store made before either wrote it follows the
// same rule from its next import or save on.
#pragma once

#include <optional>
#include <string>

class VKOAccount;

class VKOUseSignatureUtility {
  public:
    // Whether the signature HTML shows text other than white space, or a
    // picture.
    static bool shows_something(const std::optional<std::string>& html);
    // `useSignature` of the row after it got a signature with this HTML.
    static void follow_signature(VKOAccount& row, const std::optional<std::string>& html);
    // `useSignature` of the row by the signatures it has: 1 when one of them
    // shows something.
    static void follow_signatures(VKOAccount& row);
};
