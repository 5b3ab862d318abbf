// Messages from files a user opens: an .eml message file or a winmail.dat
// (TNEF) file becomes a temporary message with its addresses and
// attachments, on a thread of its own marked temporary.
//
// Files are hostile input. Attachment names are made one safe path
// component; each extracted file is written exclusively, without following
// links, into a fresh folder inside the private temporary folder; the data
// operations remove those folders once the rows have their own copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/operations/data_operation.h"

typedef struct _GMimeObject GMimeObject;
typedef struct _InternetAddress InternetAddress;

class VKOAccount;
class VKOTempAttachment;
class VKOTempMessage;
class VKOThread;

// Stands for a missing sender.
inline constexpr const char* raw_message_unknown_sender = "unknown-sender@invalid";

struct VKORawAddress {
    std::string mail;
    std::string name;
};

struct VKORawAttachment {
    std::string name;
    std::optional<std::string> content_id;
    std::int64_t size = 0;
    std::filesystem::path local_url;
    bool is_internal = false;
};

struct VKORawMessage {
    std::optional<VKORawAddress> from;
    std::vector<VKORawAddress> to;
    std::vector<VKORawAddress> cc;
    std::vector<VKORawAddress> bcc;
    std::vector<VKORawAddress> reply_to;
    std::chrono::system_clock::time_point date = std::chrono::system_clock::now();
    std::string subject;
    std::string text;
    std::string html;
    std::vector<VKORawAttachment> attachments;

    // Removes the temporary folders of the attachments.
    void remove_temporary_files() const noexcept;
};

class VKORawMessageUtility {
  public:
    using path = std::filesystem::path;

    // Throw the file system's error, attachment_error::parse_mime_message or
    // ::parse_tnef, data_error::invalid_email, or the attachment errors.
    static VKORawMessage parse_eml(const path& file);
    static VKORawMessage parse_tnef(const path& file);

    static VKORawAddress raw_address(InternetAddress* address);
    static std::vector<GMimeObject*> collect_parts(GMimeObject* part);
    static VKORawAttachment write_raw_attachment(GMimeObject* part);
    // A fresh private folder holding the data under the (made safe) name.
    static VKORawAttachment create_temp_folder(const std::string& name, const std::string& data,
                                               bool internal);

    static std::shared_ptr<VKOThread> create_temp_message(
        const VKORawMessage& raw, const std::shared_ptr<VKOAccount>& account,
        platform::entity::transaction& tx);
    static std::shared_ptr<VKOTempAttachment> create_temp_attachment(
        const std::shared_ptr<VKOTempMessage>& message, const VKORawAttachment& raw,
        platform::entity::transaction& tx);
};

// Both take the file's path and the receiving account, and give the thread
// of the new temporary message. Without a path: path_error::invalid_path;
// without the account in the store: data_error::missing_account; then the
// parser's and the store's failures. May run twice: each run makes a new
// thread.
class VKOEmlMessageDataOperation : public VKODataOperation<std::shared_ptr<VKOThread>> {
  public:
    std::optional<std::string> path;
    std::shared_ptr<VKOAccount> account;

    std::shared_ptr<VKOThread> data(platform::entity::transaction& tx) override;
};

class VKOTnefMessageDataOperation : public VKODataOperation<std::shared_ptr<VKOThread>> {
  public:
    std::optional<std::string> path;
    std::shared_ptr<VKOAccount> account;

    std::shared_ptr<VKOThread> data(platform::entity::transaction& tx) override;
};
