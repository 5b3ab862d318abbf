// A mail store with a files folder, and Gmail's full-format message resource
// made from RFC 822 text through the fake's part-tree builder, as Gmail
// would answer users.messages.get for it.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Core/config/config.h"
#include "store/model/store_hooks.h"
#include "store/path_utility.h"
#include "tests/fake_google/fake/mailbox.h"
#include "tests/fake_google/fake/mime_tree.h"
#include "tests/fake_google/fake/services/message_format.h"
#include "tests/support/mail_fixture.h"

namespace kova_test {

struct gmail_fixture {
    std::string id = "18c2f0a1b2c3d4e5";
    std::string thread_id = "18c2f0a1b2c3d4e5";
    std::vector<std::string> labels = {"INBOX"};
    std::int64_t internal_date = 1'706'702'400'123;  // 2024-01-31 12:00:00.123 UTC
};

inline nlohmann::json gmail_message(const std::string& eml, const gmail_fixture& f = {}) {
    fake_google::fake_message m;
    m.id = f.id;
    m.thread_id = f.thread_id;
    m.label_ids = f.labels;
    m.raw = eml;
    m.internal_date = f.internal_date;
    m.history_id = 4242;
    m.snippet = "Snippet &amp; more &#233;";
    m.parsed = fake_google::parse_message(eml);
    // Gmail lists a file by an attachment id instead of its data.
    fake_google::for_each_part(m.parsed.payload, [](fake_google::mime_part& p) {
        if (fake_google::has_attachment_id(p)) p.attachment_id = "att-" + p.part_id;
    });
    return fake_google::message_json(m, fake_google::message_format::full);
}

class ImportTest : public MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        files_ = fresh_folder("import_files_" + std::to_string(count_));
        VKOConfig::shared().app_file_path = files_;
        VKOStoreHooks::set_message_folder_remover(
            [](const std::string& account, const std::string& message, bool local) {
                VKOPathUtility::clean_message_folder(account, message, local);
            });
    }
    void TearDown() override {
        VKOStoreHooks::set_message_folder_remover({});
        VKOConfig::shared().app_file_path.reset();
        MailStoreTest::TearDown();
    }

    std::filesystem::path files_;
};

}  // namespace kova_test
