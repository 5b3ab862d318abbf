// The signature editor's page as a test reads and edits it: a script run in
// the page, the text the page shows once it is the page expected, and an
// edit typed through the editing engine. Main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "preferences/ui/signature_pane.h"
#include "tests/support/main_loop.h"

namespace kova_test {

class signature_page {
  public:
    explicit signature_page(VKOPrefSignatureViewController& pane) : pane_(pane) {}

    VKOComposerWKWebView& view() {
        return pane_.signature_editor_controller->web_view_controller()->composer_wk_web_view();
    }

    platform::script_answer eval(const std::string& script) {
        std::optional<platform::script_answer> answer;
        view().evaluate(script, [&](platform::script_answer a) { answer = std::move(a); });
        EXPECT_TRUE(run_until([&] { return answer.has_value(); }));
        return answer.value_or(platform::script_answer{});
    }

    // Marks the page shown now: shows() then waits for its successor.
    void mark() { eval("document.body.setAttribute('data-old', '1'); true"); }

    // Whether the editor page shows `expected`, waited for.
    bool shows(const std::string& expected) {
        const bool shown = run_until([&] {
            auto text = eval(
                "document.getElementById('vko_editor') && "
                "!document.body.hasAttribute('data-old') ? "
                "document.getElementById('vko_editor').innerText : ''");
            return text.value && text.value->is_string() &&
                   text.value->get<std::string>().find(expected) != std::string::npos;
        });
        // The editor reads the page's own serialisation once it has started;
        // an edit made before that would be taken as the starting text.
        run_until([] { return false; }, std::chrono::milliseconds(500));
        return shown;
    }

    // Types into the page as the user would, through the editing engine, and
    // waits until Save is enabled. The editor takes the page's first
    // serialisation as its starting text when it has started: keys typed
    // before that count as no edit, and are typed again.
    bool type(const std::string& text) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            eval("vko_focus(); document.execCommand('insertText', false, " +
                 nlohmann::json(text).dump() + "); true");
            if (run_until([&] { return pane_.btn_org_update.get_sensitive(); },
                          std::chrono::seconds(3)))
                return true;
        }
        return false;
    }

  private:
    VKOPrefSignatureViewController& pane_;
};

}  // namespace kova_test
