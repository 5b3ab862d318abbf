#include "preferences/ui/signature_pane.h"

#include "Core/logging/log.h"
#include "composer/attachments/attachment_files.h"
#include "composer/message/signature_proxy_sender.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/localization.h"
#include "platform/ui/alert.h"
#include "preferences/ui/general_panes.h"
#include "preferences/ui/preference_window.h"

using platform::localized;

VKOPrefSignatureViewController::VKOPrefSignatureViewController()
    : model(std::make_shared<VKOPrefSignatureModel>()) {}

void VKOPrefSignatureViewController::setup_interface() {
    auto& root = view();
    root.set_orientation(Gtk::Orientation::VERTICAL);
    choose_account_controller = std::make_unique<VKOPrefAccountChooser>(
        std::make_unique<VKOPrefSignatureChooseAccountModel>());
    choose_account_controller->set_margin(20);
    choose_account_controller->set_margin_bottom(0);
    choose_account_controller->set_size_request(-1, 30);
    root.append(*choose_account_controller);

    signature_editor_controller = std::make_shared<VKOPrefSignatureEditorViewController>();
    signature_editor_controller->composer_editor_delegatex = weak_from_this();
    add_child_view_controller(signature_editor_controller);
    auto& editor = signature_editor_controller->view();
    editor.set_margin_start(20);
    editor.set_margin_end(20);
    editor.set_margin_top(20);
    editor.set_vexpand(true);
    root.append(editor);

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    buttons->set_halign(Gtk::Align::END);
    buttons->set_margin(20);
    btn_org_update.set_label(localized("Save"));
    btn_org_update.set_size_request(60, 24);
    btn_org_update.set_sensitive(false);
    btn_org_progress.set_visible(false);
    buttons->append(btn_org_progress);
    buttons->append(btn_org_update);
    root.append(*buttons);

    std::weak_ptr<VKOPrefSignatureViewController> weak = weak_from_this();
    btn_org_update.signal_clicked().connect([weak] {
        if (auto self = weak.lock()) self->act_update_signature();
    });
    model->set_save_enabled = [weak](bool on) {
        if (auto self = weak.lock()) self->btn_org_update.set_sensitive(on);
    };
    model->set_spinner_visible = [weak](bool on) {
        if (auto self = weak.lock()) set_spinner_visible(self->btn_org_progress, on);
    };
    model->show_error = [weak](const VKOError& error) {
        if (auto self = weak.lock()) present_pane_error(self, error);
    };
    model->show_in_editor = [weak](const std::shared_ptr<VKOSignatureProxySender>& proxy) {
        if (auto self = weak.lock()) self->show_in_editor(proxy);
    };
    model->ask_unsaved = [weak](std::function<void(VKOPrefSignatureModel::unsaved_answer)> answer) {
        if (auto self = weak.lock()) self->ask_unsaved(std::move(answer));
    };

    choose_account_controller->load(VKOPreferenceServices::shared().main_context());
    choose_account_controller->model->account_chosen =
        [weak](const std::shared_ptr<VKOAccount>& account) {
            if (auto self = weak.lock()) self->account_chosen(account);
        };
    shown_index_ = choose_account_controller->pop_up_button.selected_index();
    model->render_account_signature(choose_account_controller->model->selected_account());
}

void VKOPrefSignatureViewController::show_in_editor(
    const std::shared_ptr<VKOSignatureProxySender>& proxy) {
    composer_message = proxy;
    auto& editor = *signature_editor_controller;
    editor.composer_message = proxy;
    auto page = editor.web_view_controller();
    page->composer_message = proxy;
    page->update_border();
    editor.toolbar_controller()->set_up(proxy);
    page->load_editor_page();
}

void VKOPrefSignatureViewController::act_update_signature() {
    std::weak_ptr<VKOPrefSignatureViewController> weak = weak_from_this();
    signature_editor_controller->web_view_controller()->flush_html([weak] {
        if (auto self = weak.lock()) self->model->save_signature();
    });
}

void VKOPrefSignatureViewController::before_leaving(std::function<void()> asking,
                                                    std::function<void(bool)> done) {
    std::weak_ptr<VKOPrefSignatureViewController> weak = weak_from_this();
    signature_editor_controller->web_view_controller()->flush_html([weak, asking, done] {
        auto self = weak.lock();
        if (!self) return done(true);
        if (self->model->has_unsaved_edits() && asking) asking();
        self->model->settle_unsaved(done);
    });
}

void VKOPrefSignatureViewController::account_chosen(const std::shared_ptr<VKOAccount>& account) {
    std::weak_ptr<VKOPrefSignatureViewController> weak = weak_from_this();
    const auto chosen = choose_account_controller->pop_up_button.selected_index();
    // Keystrokes the editor has not reported yet count as edits too.
    signature_editor_controller->web_view_controller()->flush_html([weak, account, chosen] {
        auto self = weak.lock();
        if (!self) return;
        self->model->choose_account(account, [weak, chosen](bool switched) {
            auto pane = weak.lock();
            if (!pane) return;
            if (switched) {
                pane->shown_index_ = chosen;
                return;
            }
            // The user stays with the signature shown: so does the chooser.
            auto& chooser = *pane->choose_account_controller;
            chooser.model->remember_choice(pane->shown_index_);
            chooser.pop_up_button.select(pane->shown_index_);
        });
    });
}

void VKOPrefSignatureViewController::ask_unsaved(
    std::function<void(VKOPrefSignatureModel::unsaved_answer)> answer) {
    using unsaved = VKOPrefSignatureModel::unsaved_answer;
    auto* window = dynamic_cast<Gtk::Window*>(view().get_root());
    platform::ui::show_alert(
        window,
        {localized("Do you want to save the changes made to this signature?"),
         localized("Your changes will be lost if you don't save them."),
         {localized("Cancel"), localized("Don't Save"), localized("Save")}},
        [answer = std::move(answer)](int choice) {
            answer(choice == 2 ? unsaved::save : choice == 1 ? unsaved::discard : unsaved::cancel);
        });
}

std::optional<std::filesystem::path> VKOPrefSignatureViewController::add_inline_image(
    const std::filesystem::path& file) {
    auto proxy = model->proxy();
    if (!proxy) return std::nullopt;
    auto copy = VKOComposerAttachmentFiles::prepare_attach(file, true, proxy->composer_folder);
    if (!copy) {
        log_warn("prepare_attach signature");
        return std::nullopt;
    }
    proxy->attachments.push_back(*copy);
    return platform::path_of_file_url(copy->local_url);
}
