// The look-up of one address's icon, without any network: a store step reads
// (or, for a new address, inserts) the address's VKOIcon row and decides
// which source holds its picture; a disk step reads that file, or asks the
// person module for the initials picture when no source picture is recorded.
// Plus the path rules of icon files, shared with the fetch and its modules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Core/operations/data_operation.h"
#include "Core/operations/operation.h"
#include "people/icon_types.h"

// The part after the one "@" (possibly empty); none with no or several "@".
std::optional<std::string> mail_domain(std::string_view mail);
// The registrable domain of the address's domain (the label before the
// public suffix, with that suffix) when it is shorter than the whole domain;
// none for a domain that is itself registrable, or a public suffix, or
// without a domain. "a.example.co.uk" gives "example.co.uk", "x.co.uk" none.
std::optional<std::string> reduced_mail_domain(std::string_view mail);

// The file of a source picture: the source's folder under `icons_folder`
// (for a Google photo the account's sub-folder), named after the domain (icon
// service) or the address, ".bw" for the grey variant, then the extension.
// Every outside name is encoded (encoded_file_name). None without a mail.
std::optional<std::string> icon_file_path(const std::string& icons_folder,
                                          const std::string& extension, const VKOIconFetch& record,
                                          bool bw);

// Needs `icon_info`; fails with operation_error.invalid_input without it, or
// with its steps' errors. Produces a VKOGetIconResult. Runs the two steps
// one after the other on its own queue.
class VKOIconGetOperation : public VKOOperation<VKOGetIconResult> {
  public:
    std::optional<VKOGetIconInfo> icon_info;
    void execute() override;
};

// Needs `mail` and `user_name`. Produces the VKOIconFetch of the recorded
// source (not valid when none is recorded). Reads the row on a connection of
// its own; opens a write transaction only to insert the row of an address
// seen for the first time.
class VKOIconGetDataOperation : public VKODataOperation<VKOIconFetch> {
  public:
    std::optional<std::string> mail;
    std::optional<std::string> user_name;
    void execute() override;
    // The write path: reads the row again and inserts it when still missing.
    VKOIconFetch data(platform::entity::transaction& tx) override;
};

// Many look-ups in one go, as the icon manager runs them: every row read in
// one read transaction, the rows of all new addresses inserted in one write
// transaction, then each picture read or drawn. Produces one answer per
// request, in order; a request without mail or name, or whose row could not
// be inserted, is answered with that error in `ir_error` and no picture.
class VKOIconBatchGetOperation : public VKOOperation<std::vector<VKOGetIconResult>> {
  public:
    std::vector<VKOGetIconInfo> icon_infos;
    void execute() override;
};

// Needs the store step's record (or `icon_fetch`) and `icon_info` with mail
// and name. Produces a VKOGetIconResult; reads files only.
class VKOIconGetDiskOperation : public VKOOperation<VKOGetIconResult> {
  public:
    std::optional<VKOIconFetch> icon_fetch;
    std::optional<VKOGetIconInfo> icon_info;

    void execute() override;
    // The answer to `request` (with mail and name) for the store's record.
    static VKOGetIconResult answer(const VKOGetIconInfo& request, VKOIconFetch record);
    static std::optional<VKOImagePath> disk_icon(const VKOGetIconInfo& request,
                                                 const VKOIconFetch& record);
    static std::optional<VKOImagePath> storage_icon(const VKOGetIconInfo& request,
                                                    VKOIconFetch& record);
};

// An icon file read through the safe decoder at two pixels a point; none
// when missing, unreadable or empty.
std::shared_ptr<const VKOImage> read_icon_file(const std::string& path);
