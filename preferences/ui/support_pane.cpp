/*
 * Shows a web page in the pane and carries the page's file requests to a native chooser and back.
 * setup_interface creates the web view through support_web_view, adds it to the pane and loads the
 * configured address. When the page asks for a file, run_file_chooser hands the request to
 * choose_file, which keeps it in request_ while the chooser is open; answer_request settles it
 * with a path or a cancel. At most one request is pending at a time, and answering it also closes
 * its chooser.
 */
#include "preferences/ui/support_pane.h"

#include "Core/logging/log.h"
#include "Core/settings/service_settings.h"
#include "mainwindow/presenters/presenter_utility.h"
#include "platform/foundation/localization.h"
#include "platform/web/engine.h"
#include "platform/web/web_view.h"

#include <utility>

VKOPrefSupportViewController::VKOPrefSupportViewController() = default;

VKOPrefSupportViewController::~VKOPrefSupportViewController() {
    // A page whose chooser is still open learns that nothing was chosen.
    answer_request({});
    // GTK may keep the widget alive after this object is gone; a handler left connected would then
    // be called with a dangling `this`.
    if (support_web_view_) g_signal_handlers_disconnect_by_data(support_web_view_->view(), this);
}

platform::web::WebView& VKOPrefSupportViewController::support_web_view() {
    if (!support_web_view_) {
        platform::web::WebView::Options options;
        // The page's images and styles come from its own site.
        options.allow_remote_content = true;
        options.own_process = true;
        support_web_view_ = std::make_unique<platform::web::WebView>(std::move(options));
        support_web_view_->on_link([](const std::string& uri) {
            // Text without a colon is taken whole as the scheme. "mailto:x" gives "mailto", which
            // matches neither test, so the link is dropped.
            const auto scheme = uri.substr(0, uri.find(':'));
            if (g_ascii_strcasecmp(scheme.c_str(), "https") == 0 ||
                g_ascii_strcasecmp(scheme.c_str(), "http") == 0) {
                VKOPresenterUtility::open_url(uri);
            }
        });
        g_signal_connect(support_web_view_->view(), "run-file-chooser",
                         G_CALLBACK(run_file_chooser), this);
    }
    return *support_web_view_;
}

void VKOPrefSupportViewController::setup_interface() {
    auto* web = Glib::wrap(support_web_view().widget());
    web->set_hexpand(true);
    web->set_vexpand(true);
    view().append(*web);
    // An address that is missing, not https (or http to this machine) or
    // carries a password loads nothing; the setting logs why.
    address_ = service_url_setting(address_setting);
    if (address_) support_web_view().load_uri(*address_);
}

gboolean VKOPrefSupportViewController::run_file_chooser(WebKitWebView*,
                                                        WebKitFileChooserRequest* request,
                                                        gpointer self) {
    static_cast<VKOPrefSupportViewController*>(self)->choose_file(request);
    // TRUE tells WebKit that the request is handled here, even though the answer comes later.
    return TRUE;
}

void VKOPrefSupportViewController::choose_file(WebKitFileChooserRequest* request) {
    // A new request cancels the one still pending and closes its chooser.
    answer_request({});
    // The reference keeps the request alive after the signal handler returns, since the user
    // answers later; answer_request releases it.
    request_ = G_TYPE_CHECK_INSTANCE_CAST(
        g_object_ref(request), platform::web::engine().webkit_file_chooser_request_get_type(),
        WebKitFileChooserRequest);
    chooser_ = Gtk::FileChooserNative::create(platform::localized("Choose a File"),
                                              Gtk::FileChooser::Action::OPEN);
    if (auto* window = dynamic_cast<Gtk::Window*>(view().get_root()))
        chooser_->set_transient_for(*window);
    chooser_->set_modal(true);
    chooser_->signal_response().connect([this](int response) {
        std::string path;
        if (response == Gtk::ResponseType::ACCEPT) {
            // A file with no local path leaves `path` empty, which counts as a cancel.
            if (auto file = chooser_->get_file()) path = file->get_path();
        }
        answer_request(path);
    });
    chooser_->show();
}

void VKOPrefSupportViewController::answer_request(const std::string& path) {
    if (!request_) return;
    // Clearing request_ first makes a nested call return at once, so each request is answered and
    // released once.
    auto* request = std::exchange(request_, nullptr);
    if (path.empty()) {
        platform::web::engine().webkit_file_chooser_request_cancel(request);
    } else {
        const gchar* files[] = {path.c_str(), nullptr};
        platform::web::engine().webkit_file_chooser_request_select_files(request, files);
    }
    g_object_unref(request);
    if (chooser_) {
        chooser_->hide();
        chooser_.reset();
    }
}
