/*
 * Carries out the interface's actions: run_interface_action() picks a case by action type and
 * either calls the message list, the message body or the search field through its delegate, or
 * hands over to a method below. A delegate or hook that is not set turns its action into a no-op,
 * in some cases with a log line. Contacts, printing and selecting a message run as operations on
 * interface_queue, and the first two pass their errors to present_error. The account manager is
 * fetched through manager() at each use.
 */
#include "mainwindow/interface/interface.h"

#include <algorithm>
#include <filesystem>

#include "Core/logging/log.h"
#include "actions/action_utility.h"
#include "actions/action_vocabulary.h"
#include "google/account_manager.h"
#include "mainwindow/interface/show_select_message_operation.h"
#include "mainwindow/menus/app_menu.h"
#include "platform/dispatch/queue.h"
#include "platform/system/workspace.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "store/thread_utility.h"
#include "sync/app_cycle_manager.h"
#include "sync/refresh_info.h"

namespace {

using T = vko_action_type;

// Serves the log lines of thread_info(), where "nil" tells a missing value from an empty one.
std::string optional_text(const std::optional<std::string>& text) {
    return text ? *text : "nil";
}

// Gives nullptr for a missing or empty list. A first entry that is itself null comes back as null
// too, so callers test the result before using it.
std::shared_ptr<VKOAddress> first_address(const VKORunActionInfo& info) {
    return info.addresses && !info.addresses->empty() ? info.addresses->front() : nullptr;
}

}  // namespace

VKOInterface& VKOInterface::shared() {
    static VKOInterface interface;
    return interface;
}

// The shared cycle manager is looked up when a hook is called, not when this object is built. Both
// hooks can be replaced, and run_interface_action() tests them before use.
VKOInterface::VKOInterface()
    : cycle_active([] { return VKOAppCycleManager::shared().cycle_active(); }),
      cycle_refresh([](const std::shared_ptr<VKOMultipleRefreshInfo>& info) {
          VKOAppCycleManager::shared().refresh(info);
      }) {}

// An account manager set on this object wins over the shared one. As it is read at each call, it
// can be set at any time before an action runs.
std::shared_ptr<VKOAccountManager> VKOInterface::manager() const {
    return account_manager ? account_manager : VKOAccountManager::shared();
}

// A null request is ignored. `list` and `body` are references to the delegate members, not copies,
// so each case tests them before calling. An action type without a case here is only logged.
void VKOInterface::run_interface_action(const std::shared_ptr<VKORunActionInfo>& request) {
    if (!request) return;
    const VKORunActionInfo& info = *request;
    auto& list = message_delegate;
    auto& body = body_delegate;
    switch (info.action_type) {
        case T::refresh_inbox_action:
            // Refreshes only while the cycle is active; otherwise the request is dropped, not kept
            // for later.
            if (cycle_active && cycle_active() && cycle_refresh)
                cycle_refresh(std::make_shared<VKOMultipleRefreshInfo>(
                    manager()->my_selected_folder(), std::nullopt, nullptr, std::nullopt, false,
                    false));
            return;
        case T::prev_message:
            prev_message();
            return;
        case T::next_message:
            if (list) list->select_next_thread();
            return;
        case T::show_select_message:
            show_select_message(info);
            return;
        case T::expand_thread:
            if (body) body->expand_thread(true);
            return;
        case T::toggle_quote:
            if (body) body->toggle_quote();
            return;
        case T::toggle_single_thread_message:
            if (body) body->toggle_header();
            return;
        case T::prev_thread_message:
            if (body) body->select_message_in_page(-1);
            return;
        case T::next_thread_message:
            if (body) body->select_message_in_page(1);
            return;
        case T::save_all_attachments:
            if (body && body->last_thread()) body->save_all_attachments(body->last_thread());
            return;
        case T::fetch_icon:
            fetch_icon();
            return;
        case T::show_thread_render:
            if (body && body->has_web_view()) body->show_render();
            return;
        case T::show_render_folder:
            if (body) body->reveal_render_folder();
            return;
        case T::show_message_render_content: {
            // Only the first message counts. With no messages, or a null first one, the body is
            // still called, with an empty zguid.
            const auto& messages = info.messages;
            std::string zguid;
            if (messages && !messages->empty() && messages->front())
                zguid = messages->front()->zguid().value_or("");
            if (body && body->has_web_view()) body->show_message_content(zguid);
            return;
        }
        case T::show_message_folder:
            show_message_folder(info);
            return;
        case T::go_to_folder:
            manager()->select_folder(info.folder_jolly, false);
            return;
        case T::show_go_to_folder:
        case T::show_label_folder_menu:
        case T::show_move_folder_menu:
            folder_pop_up(info.action_type);
            return;
        case T::activate_search:
            activate_search();
            return;
        case T::spacebar:
            // The body reports whether the page was already at its end, and only then does the
            // next thread get selected. message_delegate is tested when that answer arrives, so a
            // list removed in the meantime is not called.
            if (body)
                body->spacebar([this](bool at_end) {
                    if (at_end && message_delegate) message_delegate->select_next_thread();
                });
            return;
        case T::copy_address: {
            // Without an address, or with one that has no mail, an empty text is still copied,
            // replacing what the clipboard held.
            auto address = first_address(info);
            if (auto w = platform::workspace::current())
                w->copy_text(address ? address->mail().value_or("") : "");
            return;
        }
        case T::add_to_address_book:
            add_to_address_book(info);
            return;
        case T::search_address:
            search_address(info);
            return;
        case T::print:
            print(info);
            return;
        case T::thread_info:
            thread_info(info);
            return;
        default:
            log_verbose("interface action not mapped " +
                        std::string(action_case_name(info.action_type)));
    }
}

// Moves the selection up one row and stops at the top: row 5 gives 4, row 0 stays 0, and a
// negative row also gives 0.
void VKOInterface::prev_message() {
    if (!message_delegate) return;
    const int row = std::max(message_delegate->lastx_selected_row() - 1, 0);
    message_delegate->select_row(row, true);
    // Scrolls only when the row is out of sight, so stepping through visible rows leaves the list
    // where it is.
    const auto visible = message_delegate->visible_row_indexes();
    if (std::find(visible.begin(), visible.end(), row) == visible.end())
        message_delegate->scroll_to_row(row);
}

// Builds the menu for the selected threads and lets the message list show it. The last branch
// takes each type that is neither label nor go-to, which from run_interface_action() means the
// move menu. Without a list the menu is built but not shown.
void VKOInterface::folder_pop_up(vko_action_type type) {
    auto& menus = VKOAppMenu::shared();
    const auto threads = manager()->my_selected_threads();
    platform::menu menu;
    if (type == T::show_label_folder_menu) {
        menu = menus.thread_label_menu(threads, VKOActionUtility::ui_info(T::modify_label));
    } else if (type == T::show_go_to_folder) {
        menu = menus.folder_menu(folder_menu_type::full, threads,
                                 VKOActionUtility::ui_info(T::go_to_folder),
                                 folder_menu_action::thread_go_to);
    } else {
        menu = menus.folder_menu(folder_menu_type::full, threads,
                                 VKOActionUtility::ui_info(T::move_to),
                                 folder_menu_action::thread_move);
    }
    if (message_delegate) message_delegate->popup_menu(menu);
}

// search_address() relies on this to open the search before it sets its own text and runs it.
void VKOInterface::activate_search() {
    auto& search = search_interface_delegate;
    if (!search) return;
    search->close_suggestions();
    search->focus_search_field();
    search->start_search();
}

// Searches for mail from the first address of the request. An address without mail leaves just
// "from: " as the text, and the search still runs.
void VKOInterface::search_address(const VKORunActionInfo& info) {
    auto address = first_address(info);
    const std::string text = "from: " + (address ? address->mail().value_or("") : "");
    if (!search_interface_delegate) return;
    activate_search();
    search_interface_delegate->set_search_text(text);
    search_interface_delegate->run_search();
}

// The completion block is set before the operation is queued, since it may start and finish as
// soon as it is added. The block holds a copy of present_error, so it does not touch this object,
// and a handler set later does not apply to operations already queued.
void VKOInterface::queue_presenting_errors(const std::shared_ptr<VKOBaseOperation>& op) {
    op->set_complete_block(
        [present = present_error](const std::shared_ptr<VKOBaseOperation>& done) {
            if (!done || !present) return;
            if (auto error = done->error()) present(*error);
        });
    interface_queue.add_operation(op);
}

// Missing names and mails become empty strings, and the factory decides what to do with them: when
// it returns no operation, nothing is queued and nothing is reported.
void VKOInterface::add_to_address_book(const VKORunActionInfo& info) {
    auto address = first_address(info);
    const std::string name = address ? address->fullName().value_or("") : "";
    const std::string mail = address ? address->mail().value_or("") : "";
    if (!make_contact_add_operation) {
        log_info("add_to_address_book skipped: no contacts service");
        return;
    }
    auto op = make_contact_add_operation(mail, name);
    if (!op) return;
    // An error goes to present straight from the completion, while success moves to the main queue
    // before the contact is shown. Both handlers and the mail are copied, as the request may be
    // gone by then.
    op->set_complete_block([present = present_error, show = show_system_contact,
                            mail](const std::shared_ptr<VKOBaseOperation>& done) {
        if (!done) return;
        if (auto error = done->error()) {
            if (present) present(*error);
        } else if (show) {
            platform::main_queue().async([show, mail] { show(mail); });
        }
    });
    interface_queue.add_operation(op);
}

// Copies the identifiers into the operation, so it does not depend on the request after this call.
// No completion block is set, so an error of this operation is not presented.
void VKOInterface::show_select_message(const VKORunActionInfo& info) {
    auto op = std::make_shared<VKOShowSelectMessageOperation>();
    op->zguid_message = info.zguid_message;
    op->gmail_message_id = info.gmail_message_id;
    op->gmail_message_mail = info.gmail_message_mail;
    op->account_manager = manager();
    interface_queue.add_operation(op);
}

// The first source that has something wins: the request's threads, its messages, the selected
// threads, then the message selected in the body. A request with both threads and messages prints
// its first thread only. If all four are empty, nothing happens.
void VKOInterface::print(const VKORunActionInfo& info) {
    if (info.threads && !info.threads->empty()) return print_thread(info.threads->front(), nullptr);
    if (info.messages && !info.messages->empty())
        return print_thread(nullptr, info.messages->front());
    const auto& selected = manager()->my_selected_threads();
    if (!selected.empty()) return print_thread(selected.front(), nullptr);
    if (body_delegate && body_delegate->selected_messagex())
        print_thread(nullptr, body_delegate->selected_messagex());
}

// print() passes either a thread or a message and nullptr for the other. The factory may return no
// operation, and then nothing is queued.
void VKOInterface::print_thread(const std::shared_ptr<VKOThread>& thread,
                                const std::shared_ptr<VKOMessage>& message) {
    if (!make_print_operation) {
        log_info("print skipped: no print service");
        return;
    }
    if (auto op = make_print_operation(thread, message, manager()->my_selected_folder()))
        queue_presenting_errors(op);
}

// Takes the message selected in the body, else the first message that the body's last thread has
// in the selected folder. It gives up silently when there is no such message, the sender has no
// mail or reload_icon is not set; a missing name is passed on as an empty string.
void VKOInterface::fetch_icon() {
    if (!body_delegate) return;
    auto message = body_delegate->selected_messagex();
    if (!message) {
        auto thread = body_delegate->last_thread();
        if (!thread) return;
        auto messages =
            VKOThreadUtility::messages_for_folder(*thread, manager()->my_selected_folder());
        if (messages.empty()) return;
        message = messages.front();
    }
    auto from = message->from();
    if (!from || !from->mail() || !reload_icon) return;
    reload_icon(*from->mail(), from->fullName().value_or(""));
}

void VKOInterface::show_message_folder(const VKORunActionInfo& info) {
    if (!info.messages || info.messages->empty() || !info.messages->front()) return;
    // Finding the folder and reading it can both throw, so the whole lookup is guarded: a failure
    // is logged and does not leave the action.
    try {
        const auto folder = VKOPathUtility::message_folder(*info.messages->front(), false);
        if (!std::filesystem::is_directory(folder)) return;
        // Pointing at an entry inside makes the file manager open the message's folder itself. The
        // loop stops at the first entry, whichever the file system lists first; an empty folder is
        // revealed as such.
        std::filesystem::path reveal = folder;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            reveal = entry.path();
            break;
        }
        if (auto w = platform::workspace::current()) w->reveal({reveal});
    } catch (const std::exception& e) {
        log_error(std::string("show_message_folder ") + e.what());
    }
}

// Writes each thread of the request to the log for diagnosis: its folders, its visible messages
// and its sort rows. Null threads are skipped and nothing is changed.
void VKOInterface::thread_info(const VKORunActionInfo& info) {
    if (!info.threads) return;
    for (const auto& thread : *info.threads) {
        if (!thread) continue;
        log_info("----- thread_info -----");
        std::string names;
        for (const auto& folder : thread->folders())
            names += (names.empty() ? "" : ", ") + folder->name().value_or("");
        log_info("thread_info folders [" + names + "]");
        log_info("VKOMessage");
        for (const auto& message : VKOThreadUtility::visible_messages(*thread))
            log_info("msg " + VKOMessageUtility::log_description(*message));
        log_info("VKOThreadSort");
        // A sort row may lack its message or its folder; the part that is missing is logged as
        // "nil" and the row still gets its line.
        for (const auto& row : thread->sort_threads()) {
            auto message = row->message();
            auto folder = row->folder();
            log_info("sortt " + optional_text(message ? message->subject() : std::nullopt) + " " +
                     optional_text(folder ? folder->name() : std::nullopt));
        }
    }
}
