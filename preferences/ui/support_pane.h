// The Support pane: the product's support page in a web view. Its address is
// the "support_page_url" service setting (https, or http to a loopback host),
// with no built-in value: without a usable address the pane stays empty. The
// page's own script never runs, its links open in the browser (http and
// https only), and a file it asks for is chosen by the user in a file
// chooser; a cancel tells the page that nothing was chosen. No page of the
// window lists this pane.
//
// Main thread.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "toolkit/controllers/view_controller.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitFileChooserRequest WebKitFileChooserRequest;

namespace platform::web {
class WebView;
}

class VKOPrefSupportViewController : public VKOViewController {
  public:
    static constexpr const char* address_setting = "support_page_url";

    VKOPrefSupportViewController();
    ~VKOPrefSupportViewController() override;

    void setup_interface() override;

    platform::web::WebView& support_web_view();
    // The address the pane loaded; none when the setting gave no usable one.
    const std::optional<std::string>& address() const { return address_; }

  private:
    static gboolean run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request,
                                     gpointer self);
    void choose_file(WebKitFileChooserRequest* request);
    // Answers the page's pending request with the file, or with nothing.
    void answer_request(const std::string& path);

    std::unique_ptr<platform::web::WebView> support_web_view_;
    std::optional<std::string> address_;
    Glib::RefPtr<Gtk::FileChooserNative> chooser_;
    WebKitFileChooserRequest* request_ = nullptr;  // held until answered
};
