// Editing a signature: the signature sender for the editor, with a folder of
// its own (the signature render folder and the signature's zguid, made
// afresh) holding copies of its images, each reference pointed at its own
// copy; and the save that writes the edited signature back.
#pragma once

#include <memory>

#include "Core/operations/data_operation.h"
#include "composer/message/signature_proxy_sender.h"

class VKOSignatureProxySenderUtility {
  public:
    // Main thread. render_error::missing_render_path, the sender's own
    // failures, or the file system's error.
    static std::shared_ptr<VKOSignatureProxySender> create_signature_sender(
        const std::shared_ptr<VKOSignature>& signature);
    // HTML, text, image rows and date of the signature from the sender; a
    // page that cannot be parsed is stored as it is.
    static void sync_signature(const std::shared_ptr<VKOSignature>& signature,
                               VKOSignatureProxySender& sender, platform::entity::transaction& tx);
};

// True once written; data_error::missing_signature without a sender or when
// its signature is gone. The signature's account uses it in new bodies from
// then on exactly when it shows something (google/use_signature.h).
class VKOSaveSignatureDataOperation : public VKODataOperation<bool> {
  public:
    std::shared_ptr<VKOSignatureProxySender> signature_sender;
    bool data(platform::entity::transaction& tx) override;
};
