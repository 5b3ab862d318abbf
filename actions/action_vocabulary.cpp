#include "actions/action_vocabulary.h"

namespace {

int index_of(vko_action_type type) {
    return static_cast<int>(type);
}

}  // namespace

action_route route_of(vko_action_type type) {
    switch (type) {
        case vko_action_type::refresh_inbox_action:
        case vko_action_type::show_message_folder:
        case vko_action_type::print:
        case vko_action_type::thread_info:
            return action_route::interface_only;
        case vko_action_type::show_message_eml:
            return action_route::stored;
        default:
            break;
    }
    const int i = index_of(type);
    if (i >= index_of(vko_action_type::compose) && i <= index_of(vko_action_type::compose_custom))
        return action_route::compose;
    if (i >= index_of(vko_action_type::prev_message) &&
        i <= index_of(vko_action_type::show_message_render_content))
        return action_route::interface_only;
    if (i >= index_of(vko_action_type::go_to_folder) &&
        i <= index_of(vko_action_type::search_address))
        return action_route::interface_only;
    return action_route::stored;
}

std::string_view action_case_name(vko_action_type type) {
    if (type == vko_action_type::delete_) return "delete";
    // Every raw value but six is "action_" and the case name.
    switch (type) {
        case vko_action_type::refresh_inbox_action:
            return "refresh_inbox_action";
        case vko_action_type::reply_all:
            return "reply_all";
        case vko_action_type::toggle_single_thread_message:
            return "toggle_single_thread_message";
        case vko_action_type::show_message_render_content:
            return "show_message_render_content";
        case vko_action_type::act_account_group:
            return "act_account_group";
        case vko_action_type::act_group:
            return "act_group";
        default:
            return action_type_raw_value(type).substr(std::string_view("action_").size());
    }
}

bool is_draft_type(vko_action_type type) {
    const int i = index_of(type);
    return i >= index_of(vko_action_type::find_draft) && i <= index_of(vko_action_type::send_draft);
}

bool has_undo_rule(vko_action_type type) {
    switch (type) {
        case vko_action_type::archive:
        case vko_action_type::trash:
        case vko_action_type::mark_as_read:
        case vko_action_type::mark_as_unread:
        case vko_action_type::mark_as_starred:
        case vko_action_type::mark_as_unstarred:
        case vko_action_type::mark_as_spam:
        case vko_action_type::mark_as_unspam:
        case vko_action_type::modify_label:
        case vko_action_type::move_to_inbox:
            return true;
        default:
            return false;
    }
}

bool ends_undo_history(vko_action_type type) {
    switch (type) {
        case vko_action_type::delete_:
        case vko_action_type::move_to:
        case vko_action_type::archive_all:
        case vko_action_type::clean_all:
        case vko_action_type::snooze:
            return true;
        default:
            return false;
    }
}
