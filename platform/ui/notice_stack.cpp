#include "platform/ui/notice_stack.h"

#include "platform/foundation/localization.h"
#include "platform/ui/layer_widget.h"

namespace platform::ui {

namespace {

struct notice_bar : Gtk::Box {
    notice_bar(const std::string& title_text, const std::string& body_text)
        : Gtk::Box(Gtk::Orientation::HORIZONTAL, 12), title(title_text), body(body_text) {
        add_css_class("kova-notice");
        auto* words = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
        words->set_hexpand(true);
        title.add_css_class("heading");
        for (Gtk::Label* label : {&title, &body}) {
            label->set_xalign(0);
            label->set_wrap(true);
            label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
            words->append(*label);
        }
        append(*words);
        ok.set_label(platform::localized("OK"));
        ok.set_valign(Gtk::Align::CENTER);
        // Out of the keyboard's way: only the pointer answers a bar.
        ok.set_focusable(false);
        ok.set_focus_on_click(false);
        append(ok);
        set_accessible_label(*this, title_text);
    }
    Gtk::Label title;
    Gtk::Label body;
    Gtk::Button ok;
};

void install_style() {
    static bool installed = false;
    auto display = Gdk::Display::get_default();
    if (installed || !display) return;
    installed = true;
    auto css = Gtk::CssProvider::create();
    css->load_from_data(
        ".kova-notice { padding: 8px 12px; background-color: alpha(@warning_color, 0.18);"
        " border-bottom: 1px solid alpha(@warning_color, 0.5); }");
    Gtk::StyleContext::add_provider_for_display(display, css,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

notice_stack::notice_stack() : Gtk::Box(Gtk::Orientation::VERTICAL) {
    install_style();
    set_visible(false);
}

void notice_stack::add(const std::string& title, const std::string& text) {
    // The same warning again (a save refused twice for one reason) is
    // already there to read.
    for (const auto& [shown_title, shown_text] : notices())
        if (shown_title == title && shown_text == text) return;
    auto* bar = Gtk::make_managed<notice_bar>(title, text);
    bar->ok.signal_clicked().connect([this, bar] {
        remove(*bar);
        set_visible(get_first_child() != nullptr);
    });
    append(*bar);
    set_visible(true);
}

std::vector<std::pair<std::string, std::string>> notice_stack::notices() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto* child = get_first_child(); child; child = child->get_next_sibling())
        if (auto* bar = dynamic_cast<const notice_bar*>(child))
            out.emplace_back(bar->title.get_text(), bar->body.get_text());
    return out;
}

}  // namespace platform::ui
