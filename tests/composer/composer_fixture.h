// A temporary mail store with the composer's folders, the default stack set
// for operations and the main context, and helpers that make accounts,
// received messages and attachment files.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <string>

#include "Core/config/config.h"
#include "Core/error/errors.h"
#include "Core/preferences/preference_data.h"
#include "platform/entity/main_context.h"
#include "platform/foundation/file_system.h"
#include "platform/operation/operation_queue.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "tests/support/mail_fixture.h"
#include "tests/support/main_loop.h"

namespace kova_test {

using platform::file_url;

// Gives a test the store opened by the base fixture, plus a folder of its own, and points the
// process-wide configuration, preferences and default stack at them before the test body runs. The
// row helpers insert into the transaction they are given, so they are called from inside write or
// read, and on_main then turns such a row into the main context's object. Operations go through
// run, which keeps the main loop turning until they end. TearDown lets go of the shared state
// before the base fixture ends.
class ComposerTest : public MailStoreTest {
  protected:
    void SetUp() override {
        MailStoreTest::SetUp();
        // With count_ at 3 the folder is composer_3. The three paths below lie inside it and are
        // only set here, not created.
        root_ = fresh_folder("composer_" + std::to_string(count_));
        auto& config = VKOConfig::shared();
        config.app_file_path = root_ / "Files";
        config.app_html_composer_path = root_ / "RenderComposer";
        config.app_html_signature_path = root_ / "RenderSignature";
        platform::entity::stack::set_default_stack(store_);
        reset_preferences();
    }

    // The defaults of the preferences the composer reads; a number stands
    // for "no text".
    static void reset_preferences() {
        for (const char* key : {"pref_default_sender", "pref_global_reply"})
            VKOPreferenceData::shared().set(key, std::string("pref_selected_accont"));
        VKOPreferenceData::shared().set("pref_last_sender", std::int64_t{0});
        VKOPreferenceData::shared().set("pref_send_and_archive", std::int64_t{0});
    }
    void TearDown() override {
        // Undoes SetUp backwards: the shared main context goes first, then the stack it worked on,
        // and the base fixture last.
        platform::entity::main_context::release_shared();
        platform::entity::stack::set_default_stack(nullptr);
        auto& config = VKOConfig::shared();
        // The configuration is one object for the whole process, so a path left set would still
        // point a later test at this folder.
        config.app_file_path.reset();
        config.app_html_composer_path.reset();
        config.app_html_signature_path.reset();
        MailStoreTest::TearDown();
    }

    // Runs the operation and pumps the main loop until it has ended.
    void run(const std::shared_ptr<VKOBaseOperation>& op) {
        platform::operation_queue queue;
        queue.add_operations({op}, false);
        // A failed ASSERT returns from run only, not from the test that called it, so the caller's
        // next lines still execute.
        ASSERT_TRUE(run_until([&] { return op->is_finished(); }));
    }

    // The main context's object of a row.
    template <class T>
    static std::shared_ptr<T> on_main(const std::shared_ptr<T>& row) {
        // Gives null when the lookup finds nothing or the object found is not a T.
        return std::dynamic_pointer_cast<T>(
            platform::entity::main_context::shared()->objects().object_with_id(row->entity(),
                                                                               row->row_id()));
    }

    // Carries the body's result out of a write transaction through a local, so T needs a default
    // value. Callers name T, as in read<int>, because it cannot be deduced from a lambda.
    template <class T>
    T read(const std::function<T(transaction&)>& body) {
        T out{};
        write([&](transaction& tx) { out = body(tx); });
        return out;
    }

    static std::shared_ptr<VKOAddress> address(transaction& tx, const std::string& mail,
                                               const std::string& name = "") {
        auto row = tx.insert<VKOAddress>();
        row->set_mail(mail);
        row->set_fullName(name);
        row->set_uniqueAddressId(mail + "_" + name);
        return row;
    }

    // An attachment row of the message with its file on disk.
    static std::shared_ptr<VKOAttachment> add_file(transaction& tx,
                                                   const std::shared_ptr<VKOMessage>& message,
                                                   const std::string& name,
                                                   const std::string& content_id, bool external,
                                                   const std::string& bytes = "data",
                                                   bool downloaded = true) {
        auto row = tx.insert<VKOAttachment>();
        row->set_message(message);
        row->set_name(name);
        // An empty id leaves the field unset instead of storing an empty text.
        if (!content_id.empty()) row->set_contentId(content_id);
        row->set_external(external ? 1 : 0);
        row->set_downloaded(downloaded ? 1 : 0);
        row->set_size(static_cast<std::int64_t>(bytes.size()));
        // The path is worked out from the row, so its fields are set first. The file is written
        // even when downloaded is false, and the temporary stream closes with this statement.
        std::ofstream(VKOPathUtility::attachment_file_path(*row), std::ios::binary) << bytes;
        return row;
    }

    // A file that cannot be opened reads as empty text, the same as an empty file.
    static std::string slurp(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // An operation without an error gives false, just like one with a different error.
    template <class E>
    static bool failed_with(const VKOBaseOperation& op, E e) {
        auto error = op.error();
        return error && error->is(e);
    }

    std::filesystem::path root_;
};

}  // namespace kova_test
