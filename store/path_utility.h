// The on-disk layout of the files that belong to stored rows. Below the
// configuration's Files folder, one folder per account (aliases included),
// named by the account's zguid:
//
//   <zguid>/aainfo.txt                 "account: <mail>" or "alias: <mail>"
//   <zguid>/AIcon/icon.png             the account picture
//   <zguid>/AMessages/<message zguid>/<attachment zguid>/<name>
//                                      the file of one attachment of a message
//   <zguid>/AMessages/local_<zguid>    files of a composer draft
//   <zguid>/ASignatures/<zguid>        images of a signature
//
// Rendered pages lie in the render folder under the row's zguid. Nothing else
// builds these paths. Folders are named by zguids only; the one name that
// comes from mail, an attachment's file name, is made a single safe path
// component, and the file is checked to stay inside its folder.
//
// The operations read live rows: call them inside a store transaction.
// Failures throw VKOError, except the two clean-ups, which log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class VKOAccount;
class VKOAttachment;
class VKOBase;
class VKOMessage;
class VKOSignature;

class VKOPathUtility {
  public:
    using path = std::filesystem::path;

    // The Downloads folder the desktop names, else "Downloads" in the home
    // folder; made when it does not exist yet. None only when it cannot be
    // made (logged).
    static std::optional<path> downloads_folder_url();

    // path_error::invalid_file_path without a Files folder;
    // data_error::missing_zguid when the row has no zguid.
    static path account_folder(const VKOAccount& account);
    // data_error::missing_account, data_error::missing_zguid, then the account
    // folder's failures.
    static path signature_folder(const VKOSignature& signature);
    // data_error::missing_account, data_error::missing_zguid, the account
    // folder's failures; with `create`, a missing folder is made with its
    // parents (a file-system failure is thrown).
    static path message_folder(const VKOMessage& message, bool create);
    // Creates the message folder of an ordinary attachment.
    // data_error::missing_message, or data_error::missing_signature for a
    // signature image, then the folder operations' failures.
    static path attachment_file_path(const VKOAttachment& attachment);
    // render_error::missing_render_path without a render folder.
    static path render_file_path(const VKOBase& row);
    // The rendered pages of the account's rows: its threads' and messages'
    // pages, its drafts' composer folders and the signature editor's folders
    // of its and its aliases' signatures. Rows without a usable zguid, and
    // render folders not configured, give none.
    static std::vector<path> account_render_folders(const VKOAccount& account);

    // The account folder with its sub-folders, picture and aainfo.txt.
    // path_error::already_exist when anything is at that path already.
    static path create_account_folder(const VKOAccount& account);
    static path create_signature_folder(const VKOSignature& signature);

    // Remove the folder with its contents when it exists; failures are logged.
    static void clean_message_folder(const VKOMessage& message) noexcept;
    static void clean_account_folder(const VKOAccount& account) noexcept;
    // The same by zguids, for the store's deletion hooks.
    static void clean_message_folder(const std::optional<std::string>& account_zguid,
                                     const std::optional<std::string>& message_zguid,
                                     bool local_message) noexcept;
    static void clean_account_folder(const std::optional<std::string>& account_zguid) noexcept;
};
