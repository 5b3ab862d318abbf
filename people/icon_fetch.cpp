/*
 * Fetches the picture of one address, writes it to disk and records the result in the store. The
 * first operation chains four steps: a transaction marks the address's row and hands on a shadow
 * of it, the source modules run in turn, the records they return are filtered and written as PNG
 * files, and a second transaction notes which sources gave a file. Data moves along as the
 * previous operation's result, and the last step also searches the earlier operations for the
 * shadow. The module factory is shared between fetches and guarded by its own mutex.
 */
#include "people/icon_fetch.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "Core/utilities/address_text.h"
#include "people/icon_lookup.h"
#include "people/icon_modules.h"
#include "people/image_manager.h"
#include "platform/foundation/file_system.h"
#include "store/model/icon.h"

namespace fs = std::filesystem;

namespace {

std::mutex factory_mutex;
VKOIconFetchModuleOperation::module_factory installed_factory;

// Whether the picture has enough pixels for an icon of `icon_size` points.
bool large_enough(const VKOImage& image, double icon_size) {
    // The smaller side decides: for an icon_size of 32, a picture of 40 by 30 pixels fails and one
    // of 40 by 32 passes.
    return std::min(image.pixel_width(), image.pixel_height()) >= icon_size;
}

// Keeps whole numbers recognisable as decimals in the log: 16 becomes "16.0", while 16.5 and 1e+06
// stay as the stream wrote them.
std::string point_text(double value) {
    std::ostringstream out;
    out << value;
    std::string text = out.str();
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

void VKOIconFetchOperation::execute() {
    // force_mail is not checked here; without it the first step looks for a row under the
    // normalised empty text.
    if (!icon_path || !icon_extension || !icon_size) throw VKOError(operation_error::invalid_input);
    auto select = std::make_shared<VKOIconToFetchDataOperation>();
    select->force_mail = force_mail;
    auto modules = std::make_shared<VKOIconFetchModuleOperation>();
    modules->icon_size = *icon_size;
    make_tolerant(*modules);
    auto save = std::make_shared<VKOIconSaveToDiskOperation>();
    save->icon_path = icon_path;
    save->icon_extension = icon_extension;
    save->icon_size = *icon_size;
    auto record = std::make_shared<VKOIconSaveDataOperation>();
    // The record step has to run even after a failed step, since it decides for itself whether
    // there is a row and a result to record.
    record->ensure_execution = true;
    run_children({select, modules, save, record}, chain_mode::op_last);
}

VKOIconShadowPtr VKOIconToFetchDataOperation::data(platform::entity::transaction& tx) {
    const std::string key = normalized_address(force_mail.value_or(""));
    auto row = tx.fetch_one<VKOIcon>(platform::entity::key("mail") == key);
    if (!row) return nullptr;
    auto mail = row->mail();
    // Thrown before the row is marked, so a row without an address does not change to fetched 1.
    if (!mail || mail->empty()) throw VKOError(data_error::missing_data);
    // 1 means taken but not yet recorded; the look-up treats such a row as having no source
    // picture until the record step sets 2.
    row->set_fetched(1);
    return std::make_shared<VKOIconShadow>(VKOIconShadow{*mail, row});
}

void VKOIconFetchModuleOperation::set_module_factory(module_factory factory) {
    std::lock_guard lock(factory_mutex);
    installed_factory = std::move(factory);
}

VKOOperationList VKOIconFetchModuleOperation::make_modules(const VKOIconShadow& shadow) {
    {
        std::lock_guard lock(factory_mutex);
        // The installed factory runs while the lock is held, so it must not call
        // set_module_factory or make_modules itself. The inner block releases the lock before the
        // real modules are built.
        if (installed_factory) return installed_factory(shadow);
    }
    auto contact = std::make_shared<VKOIconContactOperation>();
    contact->mail = shadow.mail;
    auto gmail = std::make_shared<VKOIconGmailOperation>();
    gmail->mail_icon = std::make_shared<VKOIconShadow>(shadow);
    auto gravatar = std::make_shared<VKOIconGravatarOperation>();
    gravatar->mail = shadow.mail;
    auto storage = std::make_shared<VKOIconStorageOperation>();
    storage->mail = shadow.mail;
    return {contact, gmail, gravatar, storage};
}

// Prefers a mail_icon set by the caller and otherwise takes the shadow from the previous step.
// With neither there is no row to fetch for, and the operation cancels itself instead of failing.
void VKOIconFetchModuleOperation::execute() {
    if (!mail_icon) {
        if (auto previous = previous_result_as<VKOIconShadowPtr>()) mail_icon = *previous;
    }
    if (!mail_icon) {
        cancel_op(true);
        return;
    }
    auto modules = make_modules(*mail_icon);
    // A module that found a picture fit to keep stops the modules after it; a
    // picture too small to keep lets the next one try.
    auto stop_on_image = [size = icon_size](const std::shared_ptr<VKOBaseOperation>& module) {
        // The size is captured by value, so the block does not depend on this operation still
        // existing when a module completes.
        if (!module) return;
        auto record = module->result_as<VKOIconFetch>();
        if (record && record->image && large_enough(*record->image, size))
            module->interrupt_chain = true;
    };
    // The settings are put on whatever make_modules returned, so an installed factory must not
    // return null entries. An error in one module is kept from ending the chain or failing this
    // operation.
    for (const auto& module : modules) {
        module->cancel_interrupt_chain = true;
        module->error_interrupt_chain = false;
        module->propagate_error_to_parent = false;
        module->set_complete_block(stop_on_image);
    }
    run_children(modules, chain_mode::op_map);
}

void VKOIconSaveToDiskOperation::execute() {
    // A result of the previous step replaces icon_fetches, even one set by the caller. Entries
    // that hold no VKOIconFetch are skipped, so a module without a record does no harm to the
    // others.
    if (auto previous = previous_result_as<std::vector<std::any>>()) {
        std::vector<VKOIconFetch> records;
        for (const auto& value : *previous)
            if (auto record = std::any_cast<VKOIconFetch>(&value)) records.push_back(*record);
        icon_fetches = std::move(records);
    }
    if (!icon_fetches || !icon_path || !icon_extension)
        throw VKOError(operation_error::invalid_input);
    finish(save_icons(*icon_path, *icon_extension, *icon_fetches), nullptr);
}

// An override changes what gets saved, but not when the module chain stops, because that test
// calls large_enough directly.
bool VKOIconSaveToDiskOperation::is_large_enough(const VKOImage& image) const {
    return large_enough(image, icon_size);
}

// Sets a source's state to 1 just when its file was written, and goes on to the next record after
// a failure. With a contact picture of 20 pixels and a Gravatar one of 80, for an icon_size of 32,
// the first is refused and gravatar alone becomes 1.
VKOSaveIcon VKOIconSaveToDiskOperation::save_icons(const std::string& root,
                                                   const std::string& extension,
                                                   const std::vector<VKOIconFetch>& records) {
    VKOSaveIcon saved;
    if (records.empty()) return saved;
    // Taken from the first record whether or not its picture can be saved; the records belong to
    // one address.
    saved.mail = records.front().mail;
    for (const auto& record : records) {
        if (!save_icon(root, extension, record)) continue;
        switch (record.icon_type) {
            case icon_module_type::icon_contacts:
                saved.contact = 1;
                break;
            case icon_module_type::icon_gmail:
                saved.gmail = 1;
                break;
            case icon_module_type::icon_gravatar:
                saved.gravatar = 1;
                break;
            case icon_module_type::icon_storage:
                saved.storage = 1;
                break;
        }
    }
    if (saved.contact + saved.gmail + saved.gravatar + saved.storage >= 1)
        log_verbose("save_icons " + saved.mail.value_or(""));
    return saved;
}

// Returns false for each failure instead of throwing, so one bad picture does not lose the states
// of the other sources.
bool VKOIconSaveToDiskOperation::save_icon(const std::string& root, const std::string& extension,
                                           const VKOIconFetch& record) {
    if (!record.image) return false;
    if (!record.mail) {
        log_warn("missing mail");
        return false;
    }
    if (!is_large_enough(*record.image)) {
        const auto size = record.image->point_size();
        log_warn("too little icon " + *record.mail + " (" + point_text(size.width) + ", " +
                 point_text(size.height) + ")");
        return false;
    }
    auto path = icon_file_path(root, extension, record, false);
    if (!path) {
        ::log_error("cannot get final_path for " + *record.mail);
        return false;
    }
    std::error_code ec;
    // A folder that already exists is not an error here.
    fs::create_directories(fs::path(*path).parent_path(), ec);
    if (ec) {
        ::log_error("cannot create icon_path " + ec.message());
        return false;
    }
    // The fraction is cut off: an icon_size of 32.5 gives a side of 32.
    const int side = int(icon_size);
    auto square = stretched_image(*record.image, VKOImageSize{side, side});
    auto png = square ? png_data(*square) : std::nullopt;
    if (!png) {
        ::log_error("cannot convert icon to png");
        return false;
    }
    try {
        platform::write_file_atomically(
            *path, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    } catch (const std::exception& e) {
        ::log_error(std::string("cannot write icon ") + e.what());
        return false;
    }
    return true;
}

// Combines two earlier results: the written states from the step just before, and the row from the
// first operation that holds a non-null shadow.
std::any VKOIconSaveDataOperation::data(platform::entity::transaction& tx) {
    auto save_icon = previous_result_as<VKOSaveIcon>();
    std::shared_ptr<VKOIcon> icon;
    for (const auto& op : previous_ops()) {
        if (auto shadow = op->result_as<VKOIconShadowPtr>(); shadow && *shadow) {
            icon = (*shadow)->icon;
            break;
        }
    }
    if (!icon) return {};
    // There was a row but saving gave no result; throwing leaves the row at 1 rather than
    // recording a fetch that did not finish.
    if (!save_icon) throw VKOError(data_error::missing_data);
    // The shadow's row came from the first step's transaction, so the row is loaded again by its
    // id to make the changes in this one.
    auto row = std::static_pointer_cast<VKOIcon>(tx.object_with_id(icon->entity(), icon->row_id()));
    if (!row) throw VKOError(data_error::missing_data);
    // Set even when no source gave a file: the row then has four states that name no picture, and
    // the look-up falls back on the initials.
    row->set_fetched(2);
    row->set_contact(save_icon->contact);
    row->set_gravatar(save_icon->gravatar);
    row->set_gmail(save_icon->gmail);
    row->set_storage(save_icon->storage);
    // The second field tells the icon manager whether there is a new file, and so whether to drop
    // its cached answers.
    return VKOSaveIconData{
        save_icon->mail.value_or(""),
        save_icon->contact + save_icon->gmail + save_icon->gravatar + save_icon->storage > 0};
}
