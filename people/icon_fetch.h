// The fetch of one address's picture: take the address's VKOIcon row, ask
// the sources in turn (address book, Google contact photo, Gravatar, the
// icon service) until one returns a picture, write that picture as a square
// PNG into the source's folder, and record the outcome on the row.
//
// VKOIconFetchOperation needs icon_path, icon_extension and icon_size (else
// operation_error.invalid_input) and force_mail. Produces a VKOSaveIconData,
// or nothing when the address has no row or a step before the record failed.
// The record step always runs; the row keeps `fetched` 1 when the pipeline
// stopped before it could record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Core/operations/data_operation.h"
#include "Core/operations/operation.h"
#include "people/icon_types.h"

class VKOIconFetchOperation : public VKOOperation<VKOSaveIconData> {
  public:
    std::optional<double> icon_size;
    std::optional<std::string> icon_path;
    std::optional<std::string> icon_extension;
    std::optional<std::string> force_mail;
    void execute() override;
};

// Marks the row of the address as taken (fetched 1) and answers it; nothing
// without a row; cancels its transaction for a row without address.
class VKOIconToFetchDataOperation : public VKODataOperation<VKOIconShadowPtr> {
  public:
    std::optional<std::string> force_mail;
    VKOIconShadowPtr data(platform::entity::transaction& tx) override;
};

// Runs the sources one at a time, each tolerant of the one before, and stops
// at the first that answers with a picture of at least icon_size pixels a
// side. Produces the sources' records
// (std::vector<std::any> of VKOIconFetch).
class VKOIconFetchModuleOperation : public VKOBaseOperation {
  public:
    VKOIconShadowPtr mail_icon;
    double icon_size = 32.0;
    void execute() override;

    // The sources for one row, in the order they are asked. Tests install
    // their own; none restores the four real ones.
    using module_factory = std::function<VKOOperationList(const VKOIconShadow&)>;
    static void set_module_factory(module_factory factory);
    static VKOOperationList make_modules(const VKOIconShadow& shadow);
};

// Writes the picture of the records as a square of icon_size points (two
// pixels a point) into its source's folder. Produces a VKOSaveIcon.
class VKOIconSaveToDiskOperation : public VKOOperation<VKOSaveIcon> {
  public:
    std::optional<std::vector<VKOIconFetch>> icon_fetches;
    double icon_size = 32.0;
    std::optional<std::string> icon_path;
    std::optional<std::string> icon_extension;

    void execute() override;
    // The smaller pixel side reaches icon_size.
    virtual bool is_large_enough(const VKOImage& image) const;
    virtual VKOSaveIcon save_icons(const std::string& root, const std::string& extension,
                                   const std::vector<VKOIconFetch>& records);
    virtual bool save_icon(const std::string& root, const std::string& extension,
                           const VKOIconFetch& record);
};

// Records the outcome on the row: fetched 2 and each source's state.
// Produces a VKOSaveIconData; nothing when the pipeline had no row.
class VKOIconSaveDataOperation : public VKODataOperation<std::any> {
  public:
    std::any data(platform::entity::transaction& tx) override;
};
