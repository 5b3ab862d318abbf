// A text view that holds finished tokens and typed text in one line of
// editing. Every finished token is a child anchor, one character of the
// buffer, so that a cursor offset counts a token as one character and typed
// text as its own characters (see token_text.h).
//
// Text becomes tokens on Return and when the field loses the focus, through
// `commit_text`. The arrow keys, Escape, BackSpace, Return and Tab are first
// offered to `key_pressed` in the capture phase, before the view sees them.
// Typed or pasted line ends and tabs arrive as separators and other control
// characters as blanks, so no token ever holds a line break or two pasted
// lines. A double click turns a token back into its editing text, and
// copying puts the tokens' editing strings on the clipboard.
#pragma once

#include <gtkmm/textview.h>

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/ui/token_text.h"

namespace platform {

struct field_token {
    std::string display;
    std::string editing;
    std::any value;
    // False for a token that mail cannot go to: it is drawn as an error and
    // described so to screen readers.
    bool valid = true;
};

// A finished token or typed text not yet turned into tokens.
using field_element = std::variant<field_token, std::string>;

// Text typed or pasted into the view arrives with every control character
// (line ends and tabs included) as a blank.
void blank_control_insertions(Gtk::TextView& view);

class token_field : public Gtk::TextView {
  public:
    enum class key { up, down, escape, backspace, enter, tab };

    token_field();
    ~token_field() override;

    // The tokens and text runs in buffer order.
    std::vector<field_element> object_value() const;
    // Replaces the buffer, puts the cursor at the end, then `value_set`.
    void set_object_value(const std::vector<field_element>& value);
    // The insert cursor in characters from the start.
    std::size_t cursor_offset() const;
    void set_cursor_offset(std::size_t offset);
    // Turns every text run into the tokens `commit_text` makes of it.
    void commit();

    static std::vector<token_element> walk_elements(const std::vector<field_element>& value);

    // What a committed text run becomes; blank runs are dropped unasked.
    std::function<std::vector<field_token>(const std::string&)> commit_text;
    // After every set_object_value.
    std::function<void()> value_set;
    // After every change the user made to the text.
    std::function<void()> text_changed;
    // True when the key was handled; Return not handled commits, Tab not
    // handled moves the focus on, the others never reach the view.
    std::function<bool(key)> key_pressed;

  private:
    struct anchored;
    void append_token(const field_token& token);
    void untoken(GtkTextChildAnchor* anchor);
    void copy_selection(bool cut);
    const field_token* token_of(const GtkTextChildAnchor* anchor) const;
    static void on_copy(GtkTextView* view, gpointer self);
    static void on_cut(GtkTextView* view, gpointer self);

    std::vector<std::unique_ptr<anchored>> anchors_;
    bool rebuilding_ = false;
};

}  // namespace platform
