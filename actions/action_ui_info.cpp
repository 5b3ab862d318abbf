#include "actions/action_ui_info.h"

#include <array>
#include <atomic>
#include <optional>
#include <string_view>

#include "Core/utilities/color_utilities.h"
#include "actions/action_utility.h"
#include "google/image.h"
#include "platform/foundation/localization.h"

namespace {

using T = vko_action_type;

// A swipe colour: a hue of full saturation and brightness, or a system colour.
enum class swipe : std::uint8_t {
    standard,
    hsb50,
    hsb190,
    hsb210,
    hsb320,
    grey,
    yellow,
    white,
    red
};

// No image of its own, or an image drawn as it is, or tinted with a hue.
inline constexpr int keep_image = -1;
inline constexpr int untinted = 0;

constexpr std::uint64_t cmd = action_key_command;
constexpr std::uint64_t shift = action_key_shift;
constexpr std::uint64_t option = action_key_option;
constexpr std::uint64_t control = action_key_control;

struct row {
    T type;
    std::string_view title;  // empty: the default title
    std::string_view image;
    int image_hue;
    bool destructive;
    swipe color;
    std::string_view key;
    std::uint64_t mask;
};

// One row per type, in the order of the vocabulary.
constexpr std::array<row, vko_action_type_count> ui_table = {{
    {T::none, "", "", keep_image, false, swipe::standard, "", 0},
    {T::archive, "Archive", "swipe-archive", 190, true, swipe::hsb190, "\b", 0},
    {T::trash, "Trash", "swipe-delete", 320, true, swipe::hsb320, "\b", cmd},
    {T::mark_as_read, "Mark as Read", "swipe-unread", 210, false, swipe::grey, "", 0},
    {T::mark_as_unread, "Mark as Unread", "swipe-unread", 210, false, swipe::grey, "", 0},
    {T::mark_as_starred, "Mark as Starred", "swipe-starred", 210, false, swipe::hsb50, "", 0},
    {T::mark_as_unstarred, "Remove Star", "swipe-starred", 210, false, swipe::yellow, "", 0},
    {T::mark_as_spam, "Mark as Spam", "swipe-spam", 210, true, swipe::white, "", 0},
    {T::mark_as_unspam, "Mark as not spam", "swipe-spam", 210, true, swipe::white, "", 0},
    {T::delete_, "Delete", "swipe-permanent-delete", 320, true, swipe::red, "", 0},
    {T::modify_label, "Label...", "swipe-move", 210, false, swipe::grey, "l", 0},
    {T::move_to, "Move To...", "swipe-move", 210, false, swipe::grey, "v", 0},
    {T::move_to_inbox, "To Inbox", "swipe-revert-toinbox", 210, false, swipe::hsb190, "", 0},
    {T::archive_all, "Archive All", "swipe-archive-all", 210, true, swipe::hsb210, "", 0},
    {T::clean_all, "Clean All", "swipe-archive", untinted, true, swipe::hsb210, "", 0},
    {T::snooze, "Snooze", "", keep_image, false, swipe::white, "", 0},
    {T::refresh_inbox_action, "Refresh", "", keep_image, false, swipe::standard, "r", cmd | option},
    {T::compose, "Compose New Message", "", keep_image, false, swipe::standard, "n", cmd},
    {T::reply, "Reply", "swipe-reply", 210, false, swipe::white, "r", cmd},
    {T::reply_all, "Reply All", "swipe-replyall", 210, false, swipe::white, "t", option},
    {T::forward, "Forward", "swipe-forward", 210, false, swipe::white, "f", cmd | shift},
    {T::editor, "Editor", "", keep_image, false, swipe::white, "", 0},
    {T::compose_custom, "New Message", "", keep_image, false, swipe::hsb190, "", 0},
    {T::send_menu_message, "Send Message", "", keep_image, false, swipe::standard, "\n", cmd},
    {T::send_menu_and_archive, "Send And Archive", "", keep_image, false, swipe::standard, "\n",
     cmd | shift},
    {T::send_menu_attach_files, "Attach files...", "", keep_image, false, swipe::standard, "a",
     cmd | shift},
    {T::send_menu_save_draft, "Save Draft", "", keep_image, false, swipe::standard, "s", cmd},
    {T::prev_message, "Go to Previous Message", "", keep_image, false, swipe::standard, "[", cmd},
    {T::next_message, "Go to Next Message", "", keep_image, false, swipe::standard, "]", cmd},
    {T::show_select_message, "Show Message", "", keep_image, false, swipe::standard, "", 0},
    {T::expand_thread, "Expand Thread", "", keep_image, false, swipe::hsb190, "e", control},
    {T::toggle_quote, "Open/Close Quote", "", keep_image, false, swipe::hsb190, "g", control},
    {T::toggle_single_thread_message, "Open/Close Thread Message", "", keep_image, false,
     swipe::hsb190, "o", control},
    {T::prev_thread_message, "Go to Previous Thread Message", "", keep_image, false, swipe::hsb190,
     "p", 0},
    {T::next_thread_message, "Go to Next Thread Message", "", keep_image, false, swipe::hsb190, "n",
     0},
    {T::save_all_attachments, "Save All Attachments", "", keep_image, false, swipe::hsb190, "", 0},
    {T::fetch_icon, "Fetch Icon", "", keep_image, false, swipe::standard, "", 0},
    {T::show_thread_render, "Show Thread Render", "", keep_image, false, swipe::standard, "", 0},
    {T::show_render_folder, "Show Render Folder", "", keep_image, false, swipe::standard, "", 0},
    {T::show_message_render_content, "Show Message Render", "", keep_image, false, swipe::standard,
     "", 0},
    {T::show_message_eml, "Show Eml", "", keep_image, false, swipe::standard, "", 0},
    {T::show_message_folder, "Show Message Folder", "", keep_image, false, swipe::standard, "", 0},
    {T::open_message, "Open Message", "", keep_image, false, swipe::white, "", 0},
    {T::modify_calendar, "Modify Calendar Event", "", keep_image, false, swipe::white, "", 0},
    {T::find_draft, "Find Draft", "", keep_image, false, swipe::standard, "", 0},
    {T::get_draft, "Get Draft", "", keep_image, false, swipe::standard, "", 0},
    {T::create_draft, "Create Draft", "", keep_image, false, swipe::standard, "", 0},
    {T::update_draft, "Update Draft", "", keep_image, false, swipe::standard, "", 0},
    {T::delete_draft, "Delete Draft", "", keep_image, false, swipe::red, "", 0},
    {T::send_draft, "Send Draft", "", keep_image, false, swipe::standard, "", 0},
    {T::go_to_folder, "Go To...", "", keep_image, false, swipe::hsb190, "", 0},
    {T::show_go_to_folder, "Show Go To...", "", keep_image, false, swipe::hsb190, "", 0},
    {T::show_label_folder_menu, "Label Menu", "", keep_image, false, swipe::hsb190, "", 0},
    {T::show_move_folder_menu, "Move Menu", "", keep_image, false, swipe::hsb190, "", 0},
    {T::activate_search, "Search", "", keep_image, false, swipe::hsb190, "", 0},
    {T::spacebar, "Scroll", "", keep_image, false, swipe::hsb190, "", 0},
    {T::copy_address, "Copy", "", keep_image, false, swipe::hsb190, "", 0},
    {T::add_to_address_book, "Add To Contatcs", "", keep_image, false, swipe::hsb190, "", 0},
    {T::search_address, "Search Address", "swipe-search", 210, false, swipe::hsb190, "", 0},
    {T::act_account_group, "Account Group", "", keep_image, false, swipe::standard, "", 0},
    {T::act_group, "Group", "", keep_image, false, swipe::standard, "", 0},
    {T::print, "Print", "", keep_image, false, swipe::standard, "", 0},
    {T::separator, "", "", keep_image, false, swipe::standard, "", 0},
    {T::thread_info, "Info", "", keep_image, false, swipe::standard, "", 0},
}};

constexpr bool rows_in_vocabulary_order() {
    for (std::size_t i = 0; i < ui_table.size(); ++i)
        if (static_cast<std::size_t>(ui_table[i].type) != i) return false;
    return true;
}
static_assert(rows_in_vocabulary_order(), "one row per action type, in the vocabulary's order");

platform::color hue(int degrees) {
    return color_from_hsb(degrees / 360.0, 1.0, 1.0, 1.0);
}

platform::color color_of(swipe c) {
    switch (c) {
        case swipe::standard:
            return action_colors::light_grey;
        case swipe::hsb50:
            return hue(50);
        case swipe::hsb190:
            return hue(190);
        case swipe::hsb210:
            return hue(210);
        case swipe::hsb320:
            return hue(320);
        case swipe::grey:
            return action_colors::grey;
        case swipe::yellow:
            return action_colors::yellow;
        case swipe::white:
            return action_colors::white;
        case swipe::red:
            return action_colors::red;
    }
    return action_colors::light_grey;
}

// Separators are built with the defaults for every menu; the default image
// is read from the resources once.
const std::shared_ptr<const platform::image>& default_image() {
    static const std::shared_ptr<const platform::image> unread = platform::image::named("unread");
    return unread;
}

}  // namespace

VKOActionUIInfo::VKOActionUIInfo()
    : image(default_image()),
      swipe_color(action_colors::light_grey),
      swipe_text_color(action_colors::white) {}

VKOActionUIInfo make_action_ui_info(vko_action_type type) {
    VKOActionUIInfo info;
    info.action_type = type;
    const auto index = static_cast<std::size_t>(type);
    if (index >= ui_table.size()) return info;
    const row& r = ui_table[index];
    if (!r.title.empty()) info.name = platform::localized(r.title);
    if (!r.image.empty()) {
        auto image = platform::image::named(r.image);
        info.image = r.image_hue == untinted ? image : tinted_image(image, hue(r.image_hue));
    }
    info.destructive = r.destructive;
    info.swipe_color = color_of(r.color);
    info.key_equivalent = r.key;
    info.key_equivalent_modifier_mask = r.mask;
    if (type == T::archive) info.gmail1_key_equivalent = "e";
    if (type == T::reply_all) info.gmail1_key_equivalent = "r";
    return info;
}

const VKOActionUIInfo& VKOActionUtility::ui_info(vko_action_type type) {
    // One slot per type, filled on first use. Callers keep references to the
    // records, so a slot is never replaced: of two threads that miss at once
    // the first to store wins and the other drops its equal copy.
    static std::array<std::atomic<const VKOActionUIInfo*>, vko_action_type_count> cache{};
    auto index = static_cast<std::size_t>(type);
    if (index >= cache.size()) {
        type = T::none;
        index = 0;
    }
    auto& slot = cache[index];
    if (const auto* hit = slot.load(std::memory_order_acquire)) return *hit;
    auto built = std::make_unique<const VKOActionUIInfo>(make_action_ui_info(type));
    const VKOActionUIInfo* expected = nullptr;
    if (slot.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel))
        return *built.release();
    return *expected;
}
