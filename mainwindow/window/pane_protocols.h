// What the interface dispatcher and the menus reach of the main window's
// panes, the search field and an open composer. The thread list, the detail
// pane and the search field implement them; until they exist, placeholders
// of the shell do.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mainwindow/window/lookups.h"
#include "platform/layer/menu.h"

class VKOMessage;
class VKOThread;

// The thread list.
class VKOMessageViewControllerProtocol {
  public:
    virtual ~VKOMessageViewControllerProtocol() = default;
    // The row selected last, -1 for none.
    virtual int lastx_selected_row() const = 0;
    // Selects the row as the table's own arrow keys do (`upward` for the
    // up arrow), without an event.
    virtual void select_row(int row, bool upward) = 0;
    virtual std::vector<int> visible_row_indexes() const = 0;
    // Scrolls the row into view, its bottom at the bottom of the visible area.
    virtual void scroll_to_row(int row) = 0;
    // Selects the row after the selected one, not past the last.
    virtual void select_next_thread() = 0;
    // Pops the menu up over the pane, at the last pointer position over it or
    // else at its top centre; false when the pane is in no window.
    virtual bool popup_menu(const platform::menu& menu) = 0;
    // The shown folder is the inbox and it is empty (not while searching):
    // the detail pane then shows the inbox-empty page.
    virtual bool inbox_empty() const { return false; }
};

// The detail pane.
class VKOBodyViewControllerProtocol {
  public:
    virtual ~VKOBodyViewControllerProtocol() = default;
    virtual std::shared_ptr<VKOThread> last_thread() const = 0;
    virtual std::shared_ptr<VKOMessage> selected_messagex() const = 0;
    virtual bool has_web_view() const = 0;
    virtual void expand_thread(bool hide_expander) = 0;
    virtual void toggle_quote() = 0;
    virtual void toggle_header() = 0;
    // -1 the message before the selected one in the page, +1 the one after.
    virtual void select_message_in_page(int step) = 0;
    virtual void reveal_render_folder() = 0;
    // Pages the page down; `done` gets true when the page was at its end.
    virtual void spacebar(std::function<void(bool)> done) = 0;
    // Downloads every attachment of the thread, then saves them to disk.
    virtual void save_all_attachments(const std::shared_ptr<VKOThread>& thread) = 0;
    // Writes the page (or one message's content) to a file and reveals it.
    virtual void show_render() = 0;
    virtual void show_message_content(const std::string& zguid) = 0;
};

// The toolbar's search field.
class VKOSearchInterfaceControllerProtocol {
  public:
    virtual ~VKOSearchInterfaceControllerProtocol() = default;
    virtual void close_suggestions() = 0;
    // Lets the field take the focus and gives it the focus when it is in a
    // window.
    virtual void focus_search_field() = 0;
    virtual void start_search() = 0;
    virtual void set_search_text(const std::string& text) = 0;
    virtual void run_search() = 0;
};

// The main window's root controller, found on the focus chain while the
// main window is the active one.
class VKOMainViewControllerProtocol : public VKOResponder {};

// An open composer as the Messages menu reaches it.
class VKOComposerMenuTarget : public VKOResponder {
  public:
    virtual bool has_composer_message() const = 0;
    // At least one To, Cc or Bcc recipient.
    virtual bool has_recipients() const = 0;
    virtual bool can_send_and_archive() const = 0;
    // `send_and_archive` is 1 for Send And Archive, 0 for Send.
    virtual void send(int send_and_archive) = 0;
    virtual void choose_attachments() = 0;
    virtual void mark_modified() = 0;
    virtual void save_draft() = 0;
};
