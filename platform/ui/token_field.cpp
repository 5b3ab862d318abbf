#include "platform/ui/token_field.h"

#include <gtkmm.h>

#include "platform/foundation/localization.h"
#include "platform/ui/display_style.h"
#include "platform/ui/layer_widget.h"

namespace platform {

struct token_field::anchored {
    Glib::RefPtr<Gtk::TextChildAnchor> anchor;
    field_token token;
};

namespace {

void install_token_style() {
    ui::add_display_style(
        "label.kova-token { background-color: alpha(@theme_selected_bg_color, 0.15);"
        " border-radius: 8px; padding: 0 6px; margin: 0 2px; }"
        "label.kova-token.kova-token-invalid { background-color: alpha(@error_color, 0.15);"
        " color: @error_color; }");
}

// Every insertion into the view's buffer replaced by `clean` of it.
void clean_insertions(Gtk::TextView& view, std::string (*clean)(std::string_view)) {
    auto buffer = view.get_buffer();
    GtkTextBuffer* raw = buffer->gobj();
    // The insertion is replaced by its cleaned form; the cleaned text passes
    // through here again unchanged.
    buffer->signal_insert().connect(
        [raw, buffer = buffer.get(), clean](Gtk::TextBuffer::iterator& pos,
                                            const Glib::ustring& text, int) {
            std::string cleaned = clean(text.raw());
            if (cleaned == text.raw()) return;
            g_signal_stop_emission_by_name(raw, "insert-text");
            pos = buffer->insert(pos, cleaned);
        },
        false);
}

}  // namespace

void blank_control_insertions(Gtk::TextView& view) {
    clean_insertions(view, &blank_controls);
}

token_field::token_field() {
    install_token_style();
    set_wrap_mode(Gtk::WrapMode::WORD_CHAR);
    set_accepts_tab(false);
    add_css_class("kova-token-field");

    // A pasted list keeps its entries apart: a line end becomes a separator
    // before any blank could join two addresses into one.
    clean_insertions(*this, &separate_entries);
    auto buffer = get_buffer();
    buffer->signal_changed().connect([this] {
        if (!rebuilding_ && text_changed) text_changed();
    });

    auto keys = Gtk::EventControllerKey::create();
    keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    keys->signal_key_pressed().connect(
        [this](guint keyval, guint, Gdk::ModifierType) {
            auto offer = [this](key k) { return key_pressed && key_pressed(k); };
            switch (keyval) {
                case GDK_KEY_Up:
                case GDK_KEY_KP_Up:
                    offer(key::up);
                    return true;
                case GDK_KEY_Down:
                case GDK_KEY_KP_Down:
                    offer(key::down);
                    return true;
                case GDK_KEY_Escape:
                    offer(key::escape);
                    return true;
                case GDK_KEY_BackSpace:
                    return offer(key::backspace);
                case GDK_KEY_Return:
                case GDK_KEY_KP_Enter:
                case GDK_KEY_ISO_Enter:
                    if (!offer(key::enter)) commit();
                    // A line break never enters the field.
                    return true;
                case GDK_KEY_Tab:
                case GDK_KEY_ISO_Left_Tab:
                    return offer(key::tab);
                default:
                    return false;
            }
        },
        false);
    add_controller(keys);

    auto focus = Gtk::EventControllerFocus::create();
    focus->signal_leave().connect([this] { commit(); });
    add_controller(focus);

    g_signal_connect(gobj(), "copy-clipboard", G_CALLBACK(&token_field::on_copy), this);
    g_signal_connect(gobj(), "cut-clipboard", G_CALLBACK(&token_field::on_cut), this);
}

token_field::~token_field() = default;

const field_token* token_field::token_of(const GtkTextChildAnchor* anchor) const {
    for (const auto& a : anchors_) {
        if (a->anchor->gobj() == anchor) return &a->token;
    }
    return nullptr;
}

std::vector<field_element> token_field::object_value() const {
    std::vector<field_element> value;
    std::string run;
    auto buffer = const_cast<token_field*>(this)->get_buffer();
    for (auto it = buffer->begin(); it != buffer->end(); ++it) {
        auto anchor = it.get_child_anchor();
        if (!anchor) {
            run += Glib::ustring(1, it.get_char()).raw();
            continue;
        }
        if (!run.empty()) value.emplace_back(std::exchange(run, {}));
        if (const auto* token = token_of(anchor->gobj())) value.emplace_back(*token);
    }
    if (!run.empty()) value.emplace_back(std::move(run));
    return value;
}

void token_field::append_token(const field_token& token) {
    auto buffer = get_buffer();
    auto end = buffer->end();
    auto anchor = buffer->create_child_anchor(end);
    auto* label = Gtk::make_managed<Gtk::Label>(token.display);
    label->add_css_class("kova-token");
    if (!token.valid) {
        label->add_css_class("kova-token-invalid");
        label->set_tooltip_text(localized("Not a valid address"));
        set_accessible_description(*label, localized("Not a valid address"));
    }
    auto clicks = Gtk::GestureClick::create();
    GtkTextChildAnchor* raw = anchor->gobj();
    clicks->signal_pressed().connect([this, raw](int n_press, double, double) {
        if (n_press == 2) untoken(raw);
    });
    label->add_controller(clicks);
    add_child_at_anchor(*label, anchor);
    anchors_.push_back(std::make_unique<anchored>(anchored{anchor, token}));
}

void token_field::set_object_value(const std::vector<field_element>& value) {
    rebuilding_ = true;
    auto buffer = get_buffer();
    buffer->set_text("");
    anchors_.clear();
    for (const auto& element : value) {
        if (const auto* token = std::get_if<field_token>(&element)) {
            append_token(*token);
        } else {
            buffer->insert(buffer->end(), blank_controls(std::get<std::string>(element)));
        }
    }
    buffer->place_cursor(buffer->end());
    rebuilding_ = false;
    if (value_set) value_set();
}

std::size_t token_field::cursor_offset() const {
    return static_cast<std::size_t>(
        const_cast<token_field*>(this)->get_buffer()->get_insert()->get_iter().get_offset());
}

void token_field::set_cursor_offset(std::size_t offset) {
    auto buffer = get_buffer();
    buffer->place_cursor(buffer->get_iter_at_offset(static_cast<int>(offset)));
}

void token_field::commit() {
    auto value = object_value();
    bool has_text = false;
    std::vector<field_element> next;
    for (auto& element : value) {
        if (auto* text = std::get_if<std::string>(&element)) {
            has_text = true;
            if (text->find_first_not_of(" \t") == std::string::npos || !commit_text) continue;
            for (auto& token : commit_text(*text)) next.emplace_back(std::move(token));
        } else {
            next.push_back(std::move(element));
        }
    }
    if (has_text) set_object_value(next);
}

void token_field::untoken(GtkTextChildAnchor* raw) {
    const field_token* token = token_of(raw);
    if (!token) return;
    std::string editing = token->editing;
    auto buffer = get_buffer();
    for (auto it = buffer->begin(); it != buffer->end(); ++it) {
        auto anchor = it.get_child_anchor();
        if (!anchor || anchor->gobj() != raw) continue;
        auto next = it;
        ++next;
        it = buffer->erase(it, next);
        it = buffer->insert(it, editing);
        buffer->place_cursor(it);
        grab_focus();
        return;
    }
}

void token_field::copy_selection(bool cut) {
    auto buffer = get_buffer();
    Gtk::TextBuffer::iterator start, end;
    if (!buffer->get_selection_bounds(start, end)) return;
    std::string text;
    bool after_token = false;
    for (auto it = start; it != end; ++it) {
        auto anchor = it.get_child_anchor();
        const field_token* token = anchor ? token_of(anchor->gobj()) : nullptr;
        if (anchor && !token) continue;
        // Tokens go out as they are edited, separated, so that pasting them
        // back gives the same tokens.
        if (!text.empty() && (after_token || token)) text += ", ";
        if (token) {
            text += token->editing;
        } else {
            text += Glib::ustring(1, it.get_char()).raw();
        }
        after_token = token != nullptr;
    }
    get_clipboard()->set_text(text);
    if (cut && get_editable()) buffer->erase(start, end);
}

void token_field::on_copy(GtkTextView* view, gpointer self) {
    g_signal_stop_emission_by_name(view, "copy-clipboard");
    static_cast<token_field*>(self)->copy_selection(false);
}

void token_field::on_cut(GtkTextView* view, gpointer self) {
    g_signal_stop_emission_by_name(view, "cut-clipboard");
    static_cast<token_field*>(self)->copy_selection(true);
}

std::vector<token_element> token_field::walk_elements(const std::vector<field_element>& value) {
    std::vector<token_element> walk;
    for (const auto& element : value) {
        if (const auto* text = std::get_if<std::string>(&element)) {
            walk.push_back({token_element::kind::text, *text});
        } else {
            walk.push_back({token_element::kind::token, {}});
        }
    }
    return walk;
}

}  // namespace platform
