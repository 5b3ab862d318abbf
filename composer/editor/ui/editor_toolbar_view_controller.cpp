/*
 * Builds a row of formatting controls, works out their positions and turns clicks into editor
 * commands for a delegate. Showing a row runs from show_commands to layout_buttons, which computes
 * target frames, and then to place, at once or over several frame ticks. Four vectors, buttons_,
 * shown_, targets_ and starts_, share one index order, that of extended_commands. Commands that
 * open a chooser or sheet at the caret first ask the delegate to save the page's range and go on
 * in its completion. Selection reports come back through update_selection, which keeps the last
 * one for the link sheet.
 */
#include "composer/editor/ui/editor_toolbar_view_controller.h"

#include <map>

#include "composer/editor/ui/link_sheet.h"
#include "platform/foundation/localization.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/layer_widget.h"

namespace {

// Length of the slide; layout_buttons multiplies it by 1e6 because the frame clock counts
// microseconds.
constexpr double k_animation_seconds = 0.25;

// A null message counts as a mail, so the row gets the mail offsets and the full command list.
bool signature_editor(const std::shared_ptr<VKOComposerMessageProtocol>& message) {
    return message && message->is_signature_editor();
}

// The frame rule of a visible control at the running x.
VKOToolbarFrame frame_for(editor_command command, double x, double lift) {
    // The caller advances x by the returned width, so neighbours touch and gaps come from the 10
    // wide spacers. With a lift of 4, a font name control at x 131 gets y -5 and width 90, and the
    // next control starts at 221. The colour well is 10 high, so its y of 6 sets it lower than the
    // 30 high controls.
    switch (command) {
        case editor_command::font_name:
            return {x, -1 - lift, 90, 30};
        case editor_command::font_size:
            return {x, -1 - lift, 40, 30};
        case editor_command::fore_color:
            return {x, 10 - lift, 10, 10};
        case editor_command::spacer:
            return {x, -lift, 10, 30};
        default:
            return {x, -lift, 20, 30};
    }
}

// Read through GIO itself: giomm cannot wrap the list's items (GLocalFile)
// as Gio::File, and every chosen file was dropped.
std::vector<std::string> file_paths(const Glib::RefPtr<Gio::ListModel>& files) {
    std::vector<std::string> paths;
    // A null list gives no paths, the same result as an empty one.
    if (!files) return paths;
    GListModel* list = files->gobj();
    for (guint i = 0; i < g_list_model_get_n_items(list); ++i) {
        // g_list_model_get_item hands over a reference, which the unref at the end of the loop
        // gives back.
        auto* file = static_cast<GFile*>(g_list_model_get_item(list, i));
        if (!file) continue;
        // A file with no local path yields null here and is left out of the result, but its
        // reference must still be released below.
        if (char* path = g_file_get_path(file)) {
            paths.emplace_back(path);
            g_free(path);
        }
        g_object_unref(file);
    }
    return paths;
}

Gtk::Window* window_of(Gtk::Widget& widget) {
    // Null while the widget is in no window; run_chooser then shows the chooser without a parent.
    return dynamic_cast<Gtk::Window*>(widget.get_root());
}

// A native chooser kept alive until it answers.
void run_chooser(Gtk::Widget& anchor, const std::string& title, bool several,
                 const std::vector<std::string>& extensions,
                 std::function<void(std::vector<std::string>)> done) {
    auto chooser = Gtk::FileChooserNative::create(title, Gtk::FileChooser::Action::OPEN);
    if (auto* window = window_of(anchor)) chooser->set_transient_for(*window);
    chooser->set_modal(false);
    chooser->set_select_multiple(several);
    // An empty list means no filter, so files of every type can be picked, as for attachments.
    if (!extensions.empty()) {
        auto filter = Gtk::FileFilter::create();
        for (const auto& ext : extensions) filter->add_suffix(ext);
        chooser->add_filter(filter);
    }
    chooser->signal_response().connect([chooser, done](int response) {
        std::vector<std::string> paths;
        // Any answer other than accept ends here without calling done, so a cancelled chooser
        // sends no command at all.
        if (response == GTK_RESPONSE_ACCEPT) paths = file_paths(chooser->get_files());
        chooser->hide();
        if (response == GTK_RESPONSE_ACCEPT) done(std::move(paths));
        // The chooser holds itself through this handler; let it go.
        Glib::signal_idle().connect_once([chooser] {});
    });
    chooser->show();
}

}  // namespace

VKOComposerEditorToolbarViewController::VKOComposerEditorToolbarViewController() {
    // The choosers are members so they can be replaced. They capture plain this, so they must be
    // called while the controller is alive; the callers in this class lock a weak pointer or run
    // as its own methods.
    run_attachment_chooser = [this](std::function<void(std::vector<std::string>)> done) {
        run_chooser(view(), "Attach Files", true, {}, std::move(done));
    };
    run_image_chooser = [this](std::function<void(std::optional<std::string>)> done) {
        run_chooser(
            view(), "Insert Image", false,
            {"tif", "tiff", "jpg", "jpeg", "gif", "png", "ico", "bmp", "cur"},
            [done](std::vector<std::string> paths) {
                // Accepting without a usable local path gives nullopt, and insert_image is then
                // sent without a file, which the editor pane ignores.
                done(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
            });
    };
    present_link_sheet = [this](std::optional<std::string> anchor_href) {
        auto sheet = std::make_shared<VKOComposerEditorToolbarLinkViewController>();
        // weak_from_this is evaluated when the sheet is opened, not in the constructor, where no
        // shared_ptr owns the controller yet and the result would be empty.
        sheet->composer_toolbar_link_delegatex = weak_from_this();
        sheet->anchor_href = std::move(anchor_href);
        sheet->present_over(window_of(view()));
    };
}

VKOComposerEditorToolbarViewController::~VKOComposerEditorToolbarViewController() {
    // The tick callback captures this, so a slide still running must be cancelled before the
    // members it uses go away.
    if (tick_) fixed_.remove_tick_callback(tick_);
}

const std::vector<editor_command>& VKOComposerEditorToolbarViewController::extended_commands() {
    using c = editor_command;
    // This order decides both the order of the controls and their indices. Any list passed to
    // layout_buttons must keep it, since matching there walks both lists forward once.
    static const std::vector<editor_command> commands = {
        c::fore_color,
        c::spacer,
        c::bold,
        c::italic,
        c::font_name,
        c::spacer,
        c::font_size,
        c::spacer,
        c::justify_left,
        c::justify_center,
        c::justify_right,
        c::spacer,
        c::outdent,
        c::indent,
        c::spacer,
        c::insert_ordered_list,
        c::insert_unordered_list,
        c::spacer,
        c::insert_link,
        c::insert_image,
        c::attach_file,
    };
    return commands;
}

const std::vector<editor_command>& VKOComposerEditorToolbarViewController::basic_commands() {
    // Same relative order as in extended_commands, which layout_buttons relies on.
    static const std::vector<editor_command> commands = {
        editor_command::insert_link, editor_command::insert_image, editor_command::attach_file};
    return commands;
}

const std::vector<std::shared_ptr<VKOComposerEditorToolbarButtonProtocol>>&
VKOComposerEditorToolbarViewController::toolbar_buttons() {
    // Made on first use and kept. The controller must already be owned by a shared_ptr at that
    // time, or the buttons would hold an empty delegate for good.
    if (buttons_.empty()) {
        for (auto command : extended_commands()) {
            auto button = make_button(command);
            button->set_command(command);
            button->command_button_delegatex = weak_from_this();
            buttons_.push_back(std::move(button));
        }
        // Sized together with buttons_, so the indexing in place and layout_buttons stays in
        // range. Zero frames stand for controls not yet shown.
        shown_.assign(buttons_.size(), VKOToolbarFrame{});
        targets_ = shown_;
    }
    return buttons_;
}

VKOToolbarExpandButton& VKOComposerEditorToolbarViewController::expand_btn() {
    if (!expand_) {
        expand_ = std::make_unique<VKOToolbarExpandButton>();
        expand_->signal_clicked().connect([this] { act_toolbar_expand(); });
    }
    return *expand_;
}

std::shared_ptr<VKOComposerEditorToolbarButtonProtocol>
VKOComposerEditorToolbarViewController::make_button(editor_command command) {
    // The two font commands get pop-up buttons and the colour a well; the rest, spacers included,
    // share the plain button class.
    if (command == editor_command::font_name || command == editor_command::font_size)
        return std::make_shared<VKOComposerEditorToolbarPopUpButton>();
    if (command == editor_command::fore_color) return std::make_shared<VKOToolbarColorWell>();
    return std::make_shared<VKOComposerEditorToolbarButton>();
}

void VKOComposerEditorToolbarViewController::setup_interface() {
    // The controls sit above the view's top edge: the row may draw outside.
    fixed_.set_overflow(Gtk::Overflow::VISIBLE);
    fixed_.set_size_request(-1, 30);
    platform::set_accessible_label(fixed_, platform::localized("Formatting Toolbar"));
    view().set_overflow(Gtk::Overflow::VISIBLE);
    view().set_size_request(-1, 30);
    view().append(fixed_);
}

void VKOComposerEditorToolbarViewController::update_appearance() {
    expand_btn().update_appearance(dark_mode);
    for (const auto& button : toolbar_buttons()) button->update_appearance(dark_mode);
}

void VKOComposerEditorToolbarViewController::set_up(
    std::shared_ptr<VKOComposerMessageProtocol> message) {
    // Stored before anything is placed, because the offsets here and the filtering in
    // show_commands both read it.
    composer_message = std::move(message);
    view();
    auto& expand = expand_btn();
    // Gtk::Fixed can move only its own children, so the button is put in once and moved on later
    // calls.
    if (!expand.get_parent()) fixed_.put(expand, 0, 0);
    // The first control starts 45 to the right of this button in both cases: 0 and 45 for a
    // signature, 26 and 71 for a mail.
    fixed_.move(expand, signature_editor(composer_message) ? 0 : 26, -my_minus);
    expand.set_size_request(30, 30);
    restore_expanded_state();
}

void VKOComposerEditorToolbarViewController::restore_expanded_state() {
    if (platform::user_defaults::shared().integer(toolbar_expanded_key) >= 1)
        expand_btn().set_active(true);
    // Shown without a slide, since this sets the starting row and is not a user's toggle.
    show_commands(expand_btn().get_active() ? extended_commands() : basic_commands(), true);
}

void VKOComposerEditorToolbarViewController::act_toolbar_expand() {
    const bool on = expand_btn().get_active();
    // Saved before the row changes, so a toolbar set up later starts with the same choice.
    platform::user_defaults::shared().set_integer(toolbar_expanded_key, on ? 1 : 0);
    show_commands(on ? extended_commands() : basic_commands(), false);
}

void VKOComposerEditorToolbarViewController::show_commands(std::vector<editor_command> commands,
                                                           bool immediately) {
    if (signature_editor(composer_message)) {
        // The list was passed by value, so erasing here leaves the shared static lists intact. The
        // expanded row drops from 21 entries to 18; the basic one keeps link and image.
        std::erase_if(commands, [](editor_command c) {
            return c == editor_command::attach_file || c == editor_command::insert_ordered_list ||
                   c == editor_command::insert_unordered_list;
        });
        immediately = true;
    }
    layout_buttons(commands, !immediately);
}

void VKOComposerEditorToolbarViewController::place(std::size_t index,
                                                   const VKOToolbarFrame& frame) {
    // The widget must already be a child of fixed_, which layout_buttons sees to before calling
    // this.
    auto& widget = buttons_[index]->widget();
    // Width 0 is how a control is marked hidden; there is no separate flag.
    widget.set_visible(frame.width > 0);
    widget.set_size_request(static_cast<int>(frame.width), static_cast<int>(frame.height));
    fixed_.move(widget, frame.x, frame.y);
    // Records the frame at every step, so a toggle during a slide starts from where the controls
    // are now rather than from the old target.
    shown_[index] = frame;
}

void VKOComposerEditorToolbarViewController::layout_buttons(
    const std::vector<editor_command>& visible, bool animated) {
    view();
    // Must come before any use of shown_ or targets_, since the first call gives them their size.
    const auto& buttons = toolbar_buttons();
    // For a mail's basic row this puts link at 71, image at 91 and attach at 111.
    double x = signature_editor(composer_message) ? 45 : 71;
    std::size_t next = 0;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        auto& widget = buttons[i]->widget();
        if (!widget.get_parent()) fixed_.put(widget, 0, 0);
        const auto command = buttons[i]->btn_command();
        // The visible list names each command in row order; a spacer may
        // stand several times.
        const bool shown = next < visible.size() && visible[next] == command;
        if (!shown) {
            // A hidden control takes the running x with width 0, so it collapses towards its
            // neighbour's place, and x does not advance.
            targets_[i] = {x, shown_[i].y, 0, shown_[i].height};
            continue;
        }
        ++next;
        targets_[i] = frame_for(command, x, my_minus);
        x += targets_[i].width;
    }
    // Stops a slide in progress; otherwise two callbacks would place the same controls.
    if (tick_) {
        fixed_.remove_tick_callback(tick_);
        tick_ = 0;
    }
    // Without a frame clock, as before the widget is realized, no tick would come, so the targets
    // are applied directly.
    if (!animated || !fixed_.get_frame_clock()) {
        for (std::size_t i = 0; i < buttons.size(); ++i) place(i, targets_[i]);
    } else {
        starts_ = shown_;
        // Zero means no tick has come yet; the first one sets the start time, so the slide begins
        // at t 0.
        animation_start_ = 0;
        // Hidden controls leave at once; the rest slide.
        tick_ = fixed_.add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
            const auto now = clock->get_frame_time();
            if (!animation_start_) animation_start_ = now;
            // Runs from 0 to 1. 125000 microseconds after the first tick t is 0.5, and a control
            // going from x 71 to 91 stands at 81. The cap keeps a late frame from overshooting.
            const double t = std::min(1.0, (now - animation_start_) / (k_animation_seconds * 1e6));
            for (std::size_t i = 0; i < buttons_.size(); ++i) {
                const auto& a = starts_[i];
                const auto& b = targets_[i];
                place(i, {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t,
                          a.width + (b.width - a.width) * t, a.height + (b.height - a.height) * t});
            }
            if (t < 1.0) return true;
            // Returning false makes GTK drop the callback, so the id is cleared to keep later code
            // from removing it a second time.
            tick_ = 0;
            return false;
        });
    }
    // Empties the stored selection and gives the controls a null state until the page reports
    // again.
    update_selection(nlohmann::json::object());
}

void VKOComposerEditorToolbarViewController::send(editor_command command,
                                                  const nlohmann::json& arguments,
                                                  std::function<void()> completion) {
    // If the delegate is gone the command is dropped along with its completion, so a chooser or
    // sheet waiting for it does not open.
    if (auto delegate = composer_editor_toolbar_delegatex.lock())
        delegate->toolbar_did_command(command, arguments, std::move(completion));
}

void VKOComposerEditorToolbarViewController::button_did_command(
    editor_command command, const std::optional<nlohmann::json>& value) {
    auto arguments = nlohmann::json::object();
    switch (command) {
        case editor_command::font_name:
        case editor_command::font_size:
        case editor_command::fore_color: {
            // Holds exactly the three commands of these cases, so at() cannot throw. Picking a
            // size, for instance, sends style_with_css with the value under "size"; with no value
            // the object stays empty.
            static const std::map<editor_command, const char*> keys = {
                {editor_command::font_name, "font"},
                {editor_command::font_size, "size"},
                {editor_command::fore_color, "color"}};
            if (value) arguments[keys.at(command)] = *value;
            return send(editor_command::style_with_css, arguments, nullptr);
        }
        case editor_command::insert_link:
            return open_link_sheet();
        case editor_command::insert_image: {
            // Page and chooser answer later, when the toolbar may be gone, so every step holds a
            // weak pointer and locks it again.
            std::weak_ptr<VKOComposerEditorToolbarViewController> weak = weak_from_this();
            return send(editor_command::backup_range, arguments, [weak] {
                // Waits for the main loop, so the completion has returned before the chooser
                // opens.
                Glib::signal_idle().connect_once([weak] {
                    auto self = weak.lock();
                    if (!self) return;
                    self->run_image_chooser([weak](std::optional<std::string> file) {
                        auto self = weak.lock();
                        if (!self) return;
                        auto arguments = nlohmann::json::object();
                        if (file) arguments["insert_image"] = *file;
                        self->send(editor_command::insert_image, arguments, nullptr);
                    });
                });
            });
        }
        case editor_command::attach_file:
            return choose_attachments();
        default:
            return send(command, arguments, nullptr);
    }
}

void VKOComposerEditorToolbarViewController::open_link_sheet() {
    // Read before the round trip to the page and carried by copy, so a selection report arriving
    // meanwhile cannot change the address the sheet shows. Outside a link it stays empty.
    std::optional<std::string> address;
    if (auto href = my_last_selection.find("anchorHref");
        href != my_last_selection.end() && href->is_string())
        address = href->get<std::string>();
    std::weak_ptr<VKOComposerEditorToolbarViewController> weak = weak_from_this();
    send(editor_command::backup_range, nlohmann::json::object(), [weak, address] {
        Glib::signal_idle().connect_once([weak, address] {
            if (auto self = weak.lock()) self->present_link_sheet(address);
        });
    });
}

void VKOComposerEditorToolbarViewController::link_chosen(const std::string& text) {
    // Empty text sends nothing, so the page is left as it was.
    if (text.empty()) return;
    send(editor_command::insert_link, {{"link", text}}, nullptr);
}

void VKOComposerEditorToolbarViewController::choose_attachments() {
    std::weak_ptr<VKOComposerEditorToolbarViewController> weak = weak_from_this();
    // No backup_range here, unlike links and images: the editor pane hands these files to its
    // delegate one by one and does not put them in the page.
    run_attachment_chooser([weak](std::vector<std::string> files) {
        if (auto self = weak.lock())
            self->send(editor_command::attach_file, {{"attach_file", files}}, nullptr);
    });
}

void VKOComposerEditorToolbarViewController::set_enabled(bool enabled) {
    // The expand button is not in this list, so the row can still be toggled while the body has no
    // focus.
    for (const auto& button : toolbar_buttons()) button->set_enabled(enabled);
}

void VKOComposerEditorToolbarViewController::update_selection(const nlohmann::json& selection) {
    // Anything but an object becomes an empty one, so the lookups below and in open_link_sheet can
    // use find freely.
    my_last_selection = selection.is_object() ? selection : nlohmann::json::object();
    static const std::vector<std::pair<const char*, editor_command>> keys = {
        {"bold", editor_command::bold},
        {"underline", editor_command::underline},
        {"italic", editor_command::italic},
        {"strikethrough", editor_command::strikethrough},
        {"indent", editor_command::indent},
        {"outdent", editor_command::outdent},
        {"justifyLeft", editor_command::justify_left},
        {"justifyCenter", editor_command::justify_center},
        {"justifyRight", editor_command::justify_right},
        {"fontSizePx", editor_command::font_size},
        {"fontName", editor_command::font_name},
        {"foreColor", editor_command::fore_color},
    };
    for (const auto& [key, command] : keys) {
        auto button = button_for_command(command);
        // Underline and strikethrough have keys but no control in the row, so they are skipped
        // here.
        if (!button) continue;
        auto found = my_last_selection.find(key);
        // A missing key passes null. The pointer leads into my_last_selection, so it is valid only
        // until the next report replaces that object.
        button->update_state(found == my_last_selection.end() ? nullptr : &*found);
    }
}

std::shared_ptr<VKOComposerEditorToolbarButtonProtocol>
VKOComposerEditorToolbarViewController::button_for_command(editor_command command) {
    // Returns the first match, so for the repeated spacer that is the leftmost one; a command
    // without a control gives null, which callers must check.
    for (const auto& button : toolbar_buttons())
        if (button->btn_command() == command) return button;
    return nullptr;
}
