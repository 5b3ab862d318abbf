// A mail store with files and render folders for the page tests, and
// helpers that file messages with bodies, addresses and attachments the way
// import leaves them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Core/config/config.h"
#include "content/html_manager.h"
#include "platform/foundation/file_system.h"
#include "platform/html/html_document.h"
#include "store/path_utility.h"
#include "tests/content/import_fixture.h"

namespace kova_test {

struct attachment_row {
    std::string name;
    std::optional<std::string> content_id;
    bool external = true;
    bool downloaded = true;
    bool image = true;
    std::string data = "PNGDATA";
    std::string uti = "image/png";
};

class RenderTest : public ImportTest {
  protected:
    void SetUp() override {
        ImportTest::SetUp();
        render_ = fresh_folder("render_" + std::to_string(count_));
        platform::ensure_directory(render_ / "Assets");
        VKOConfig::shared().app_render_path = render_;
        VKOHtmlManager::shared().load_render_html(render_ / "Assets");
        write([&](transaction& tx) { account_ = make_account(tx, "me@example.org"); });
    }
    void TearDown() override {
        VKOConfig::shared().app_render_path.reset();
        ImportTest::TearDown();
    }

    std::shared_ptr<VKOAccount> account(transaction& tx) {
        return std::static_pointer_cast<VKOAccount>(
            tx.object_with_id(account_->entity(), account_->row_id()));
    }

    std::shared_ptr<VKOAddress> address(transaction& tx, std::optional<std::string> name,
                                        std::optional<std::string> mail) {
        auto a = tx.insert<VKOAddress>();
        a->set_fullName(name);
        a->set_mail(mail);
        return a;
    }

    // An inbox message of the thread with an HTML body (text when `html` is
    // empty) and attachment rows whose files are in place.
    std::shared_ptr<VKOMessage> message(transaction& tx, const std::string& thread, int hour,
                                        const std::string& subject, const std::string& html,
                                        const std::vector<attachment_row>& attachments = {}) {
        auto m = add_message(tx, account(tx), thread, at(hour), {folder_type::inbox});
        m->set_gmailMessageId("m" + thread + std::to_string(hour));
        m->set_subject(subject);
        if (!html.empty()) m->set_html(html);
        m->set_text("text of " + subject);
        m->set_from(address(tx, "Ann Lee", "ann@example.org"));
        m->add_to(address(tx, "Bob", "bob@example.org"));
        for (const auto& row : attachments) {
            auto a = tx.insert<VKOAttachment>();
            a->set_name(row.name);
            a->set_contentId(row.content_id);
            a->set_gmailAttachmentId("att-" + row.name);
            a->set_external(row.external ? 1 : 0);
            a->set_downloaded(row.downloaded ? 1 : 0);
            a->set_is_image(row.image ? 1 : 0);
            a->set_uti(row.uti);
            a->set_message(m);
            if (row.downloaded) {
                auto file = VKOPathUtility::attachment_file_path(*a);
                platform::write_file_atomically(file, row.data);
            }
        }
        return m;
    }

    static std::string read(const std::filesystem::path& file) { return platform::read_file(file); }
    // The page as it reads with its mails shown: each mail's frame replaced
    // by a box holding the body of the document it shows (a file beside the
    // page, in `folder`).
    static std::string with_mail_bodies(std::string page, const std::filesystem::path& folder) {
        const std::string frame = "<iframe class=\"message-body\"";
        for (auto at = page.find(frame); at != std::string::npos; at = page.find(frame, at)) {
            const auto end = page.find("</iframe>", at) + std::string_view("</iframe>").size();
            const auto src = page.find("src=\"", at) + 5;
            const auto document = read(folder / page.substr(src, page.find('"', src) - src));
            const auto body = document.find("<body>") + 6;
            const auto box = "<div class=\"message-body\">" +
                             document.substr(body, document.rfind("</body>") - body) + "</div>";
            page.replace(at, end - at, box);
            at += box.size();
        }
        return page;
    }

    std::filesystem::path render_;
    std::shared_ptr<VKOAccount> account_;
};

}  // namespace kova_test
