#include "platform/ui/notice_stack.h"

#include "platform/foundation/localization.h"
#include "platform/ui/layer_widget.h"

namespace platform::ui {

namespace {

// A bar's title above its text, left aligned and wrapped, into `box`.
void add_heading(Gtk::Label& title, Gtk::Label& text, Gtk::Box& box) {
    title.add_css_class("heading");
    for (Gtk::Label* label : {&title, &text}) {
        label->set_xalign(0);
        label->set_wrap(true);
        label->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
        box.append(*label);
    }
}

struct notice_bar : Gtk::Box {
    notice_bar(const std::string& title_text, const std::string& body_text)
        : Gtk::Box(Gtk::Orientation::HORIZONTAL, 12), title(title_text), body(body_text) {
        add_css_class("kova-notice");
        auto* words = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
        words->set_hexpand(true);
        add_heading(title, body, *words);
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
        " border-bottom: 1px solid alpha(@warning_color, 0.5); }"
        ".kova-question { padding: 12px 16px; background-color: @theme_bg_color;"
        " border-bottom: 1px solid @borders; box-shadow: 0 2px 6px alpha(black, 0.2); }");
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

question_bar::question_bar() : Gtk::Box(Gtk::Orientation::VERTICAL) {
    install_style();
    add_css_class("kova-question");
    // Read as the alert it is, by its title.
    panel_ = Gtk::manage(Glib::wrap(
        GTK_BOX(g_object_new(GTK_TYPE_BOX, "orientation", GTK_ORIENTATION_VERTICAL, "spacing", 6,
                             "accessible-role", GTK_ACCESSIBLE_ROLE_ALERT_DIALOG, nullptr))));
    append(*panel_);
    add_heading(title_, text_, *panel_);
    buttons_.set_halign(Gtk::Align::END);
    panel_->append(buttons_);
    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [this](guint key, guint, Gdk::ModifierType) {
            if (key != GDK_KEY_Escape || waiting_.empty()) return false;
            answer(-1);
            return true;
        },
        false);
    add_controller(keys);
    set_visible(false);
}

void question_bar::ask(alert_info info, std::function<void(int)> done) {
    waiting_.push_back({std::move(info), std::move(done)});
    if (waiting_.size() == 1) show_first();
}

void question_bar::show_first() {
    while (auto* child = buttons_.get_first_child()) buttons_.remove(*child);
    const auto& info = waiting_.front().info;
    title_.set_text(info.message);
    text_.set_text(info.informative);
    text_.set_visible(!info.informative.empty());
    set_accessible_label(*panel_, info.message);
    Gtk::Button* first = nullptr;
    for (std::size_t i = 0; i < info.buttons.size(); ++i) {
        auto* button = Gtk::make_managed<Gtk::Button>(info.buttons[i]);
        button->signal_clicked().connect([this, i] { answer(static_cast<int>(i)); });
        buttons_.append(*button);
        if (!first) first = button;
    }
    set_visible(true);
    if (first) first->grab_focus();
}

void question_bar::withdraw() {
    for (auto count = waiting_.size(); count > 0 && !waiting_.empty(); --count) answer(-1);
}

void question_bar::answer(int index) {
    if (waiting_.empty()) return;
    auto asked = std::move(waiting_.front());
    waiting_.pop_front();
    if (waiting_.empty())
        set_visible(false);
    else
        show_first();
    asked.done(index >= 0 ? index : asked.info.closed_answer);
}

}  // namespace platform::ui
