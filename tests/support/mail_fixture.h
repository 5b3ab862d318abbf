// A small mail store for tests: a fresh store file, accounts with the system
// folders, and messages filed the way message import files them (flags from
// the folders, then joined to their thread). Header-only: the test programs
// that use it link kova_store.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/operations/base_operation.h"
#include "platform/entity/stack.h"
#include "platform/operation/operation_queue.h"
#include "store/account_folder_utility.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/setup/store_setup.h"
#include "store/thread_utility.h"
#include "tests/support/fresh_folder.h"

namespace kova_test {

using platform::entity::date;
using platform::entity::transaction;

// 2024-01-31 12:00:00 UTC plus `hours`.
inline date at(int hours = 0) {
    return date(std::chrono::seconds(1'706'702'400)) + std::chrono::hours(hours);
}

class MailStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = fresh_folder("mail_store_" + std::to_string(++count_));
        store_ = std::make_shared<platform::entity::stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(dir / "KovaOSX.sqlite", std::nullopt, {},
                                     STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
        store_->add_store(storage.store_options());
    }
    void TearDown() override { store_.reset(); }

    void write(const std::function<void(transaction&)>& body) {
        store_->perform_write_and_wait(body);
    }

    // Runs a store operation to its end on the test's store.
    void run_operation(const std::shared_ptr<VKOBaseOperation>& op) {
        platform::entity::stack::set_default_stack(store_);
        platform::operation_queue queue;
        queue.add_operations({op}, true);
        platform::entity::stack::set_default_stack(nullptr);
    }

    // A Gmail account with the system folders (and "ALL MAIL" unless told).
    static std::shared_ptr<VKOAccount> make_account(transaction& tx, const std::string& mail,
                                                    bool with_all_mail = true) {
        auto account = tx.insert<VKOAccount>();
        account->set_mail(mail);
        account->set_accountType(raw_value(account_type::gmail));
        account->set_accountState(raw_value(account_state::enabled));
        const std::pair<folder_type, const char*> folders[] = {
            {folder_type::inbox, "INBOX"},   {folder_type::starred, "STARRED"},
            {folder_type::sent, "SENT"},     {folder_type::draft, "DRAFT"},
            {folder_type::spam, "SPAM"},     {folder_type::trash, "TRASH"},
            {folder_type::unread, "UNREAD"}, {folder_type::important, "IMPORTANT"},
            {folder_type::generic, "Work"},
        };
        for (auto& [type, path] : folders) make_folder(tx, account, type, path);
        if (with_all_mail) make_folder(tx, account, folder_type::all_mail, "ALL MAIL");
        return account;
    }

    static std::shared_ptr<VKOFolder> make_folder(transaction& tx,
                                                  const std::shared_ptr<VKOAccount>& account,
                                                  folder_type type, const std::string& path) {
        auto f = tx.insert<VKOFolder>();
        f->set_account(account);
        f->set_folderType(raw_value(type));
        f->set_path(path);
        f->set_name(path);
        f->set_gmailLabelId(path);
        return f;
    }

    static std::shared_ptr<VKOFolder> folder(const std::shared_ptr<VKOAccount>& account,
                                             folder_type type) {
        return VKOAccountFolderUtility::folder_of_type(*account, type);
    }

    // Files a message of the account in the folders of the given types and
    // joins it to its thread. `local` makes a composer draft.
    template <class Message = VKOMessage>
    static std::shared_ptr<Message> add_message(transaction& tx,
                                                const std::shared_ptr<VKOAccount>& account,
                                                std::optional<std::string> gmail_thread_id,
                                                std::optional<date> when,
                                                std::initializer_list<folder_type> types) {
        auto m = tx.insert<Message>();
        m->set_account(account);
        m->set_gmailThreadId(gmail_thread_id);
        m->set_date(when);
        m->set_internal_date(when);
        if constexpr (std::is_base_of_v<VKOLocalMessage, Message>) {
            m->set_local_draft(1);
            m->set_local_editing_draft(1);
        }
        for (auto type : types) m->add_folders(folder(account, type));
        VKOMessageUtility::update_flags_from_folders(*m, tx);
        VKOThreadUtility::attach_message_to_thread(account, m, tx);
        return m;
    }

    // The thread's index row in the folder, none when it has none.
    static std::shared_ptr<VKOThreadSort> row(const VKOThread& thread,
                                              const std::shared_ptr<VKOFolder>& f) {
        for (auto& r : thread.sort_threads())
            if (!r->is_deleted() && r->folder() == f) return r;
        return nullptr;
    }

    // The folder types of the thread's rows, sorted.
    static std::vector<int> row_types(const VKOThread& thread) {
        std::vector<int> out;
        for (auto& r : thread.sort_threads())
            if (!r->is_deleted()) out.push_back(r->folder()->folderType());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::shared_ptr<platform::entity::stack> store_;
    static inline int count_ = 0;
};

}  // namespace kova_test
