// What the store does outside its file (folders, the keyring) happens only
// for writes that land, after their commit, and keyring writes run away from
// the writer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "store/path_utility.h"
#include "store/setup/store_setup.h"
#include "tests/store/shadow/store_fixture.h"

using platform::entity::transaction;

namespace {

using kova_test::StoreFixture;
using StoreEffectsTest = StoreFixture;

const std::string kSentinelRefresh = "1//0refresh-TOKEN-SENTINEL";

std::shared_ptr<VKOAccount> only_account(transaction& tx) {
    return tx.fetch<VKOAccount>().at(0);
}

TEST_F(StoreEffectsTest, ARolledBackTransactionKeepsFoldersAndCredentials) {
    std::string zguid;
    std::filesystem::path folder;
    write([&](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        a->set_tokenRefresh(kSentinelRefresh);
        zguid = a->zguid().value();
        folder = VKOPathUtility::create_account_folder(*a);
    });
    auto fail_after = [&](std::function<void(transaction&)> body) {
        EXPECT_THROW(write([&](transaction& tx) {
                         body(tx);
                         throw std::runtime_error("abandoned");
                     }),
                     std::runtime_error);
    };
    fail_after([&](transaction& tx) { tx.remove(only_account(tx)); });
    fail_after([&](transaction& tx) { only_account(tx)->set_tokenRefresh("never-committed"); });
    EXPECT_TRUE(std::filesystem::exists(folder));
    ASSERT_TRUE(credentials->read(zguid));
    EXPECT_EQ(credentials->read(zguid)->token_refresh, kSentinelRefresh);
    write([&](transaction& tx) {
        auto a = only_account(tx);
        EXPECT_EQ(a->tokenRefresh(), kSentinelRefresh);
        // Set in the transaction: read back at once, written at commit.
        a->set_tokenRefresh("next");
        EXPECT_EQ(a->tokenRefresh(), "next");
        EXPECT_EQ(credentials->read(zguid)->token_refresh, kSentinelRefresh);
    });
    EXPECT_EQ(credentials->read(zguid)->token_refresh, "next");
}

TEST_F(StoreEffectsTest, KeyringWritesLeaveTheWriterThread) {
    std::vector<std::function<void()>> queued;
    std::mutex mutex;
    install_store_hooks([&](std::function<void()> work) {
        std::lock_guard lock(mutex);
        queued.push_back(std::move(work));
    });
    std::string zguid;
    write([&](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        a->set_tokenRefresh(kSentinelRefresh);
        zguid = a->zguid().value();
    });
    EXPECT_EQ(credentials->read(zguid), std::nullopt);
    // A later transaction already reads what this process wrote.
    write([&](transaction& tx) { EXPECT_EQ(only_account(tx)->tokenRefresh(), kSentinelRefresh); });
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(mutex);
        work.swap(queued);
    }
    ASSERT_EQ(work.size(), 1u);
    std::thread([&] { work[0](); }).join();
    ASSERT_TRUE(credentials->read(zguid));
    EXPECT_EQ(credentials->read(zguid)->token_refresh, kSentinelRefresh);
}

// Notes the thread of every keyring call it passes on.
class thread_noting_store : public platform::credential_store {
  public:
    explicit thread_noting_store(std::shared_ptr<platform::credential_store> inner)
        : inner_(std::move(inner)) {}
    std::optional<platform::account_credentials> read(std::string_view zguid) override {
        note();
        return inner_->read(zguid);
    }
    void write(std::string_view zguid, const platform::account_credentials& item) override {
        note();
        inner_->write(zguid, item);
    }
    void remove(std::string_view zguid) override {
        note();
        inner_->remove(zguid);
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    void note() {
        std::lock_guard lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
    }
    std::shared_ptr<platform::credential_store> inner_;
    std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

TEST_F(StoreEffectsTest, NoKeyringCallRunsOnTheWriterAndSavesKeepTheItemsOtherValues) {
    // An account a previous run signed in: its item is in the keyring, and
    // this process has not read it yet.
    std::string zguid;
    write([&](transaction& tx) { zguid = tx.insert<VKOAccount>()->zguid().value(); });
    credentials->write(zguid, {{0x01, 0x02}, kSentinelRefresh, "old-access"});
    auto noting = std::make_shared<thread_noting_store>(credentials);
    platform::set_current_credential_store(noting);
    std::vector<std::function<void()>> queued;
    std::mutex mutex;
    install_store_hooks([&](std::function<void()> work) {
        std::lock_guard lock(mutex);
        queued.push_back(std::move(work));
    });
    std::thread::id writer;
    write([&](transaction& tx) {
        writer = std::this_thread::get_id();
        only_account(tx)->set_tokenAccess("new-access");
    });
    auto run_queued = [&] {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex);
            work.swap(queued);
        }
        EXPECT_FALSE(work.empty());
        std::thread([&] {
            for (auto& w : work) w();
        }).join();
    };
    for (auto id : noting->threads()) EXPECT_NE(id, writer);
    run_queued();
    // The item keeps its grant and refresh token.
    ASSERT_TRUE(credentials->read(zguid));
    EXPECT_EQ(*credentials->read(zguid),
              (platform::account_credentials{{0x01, 0x02}, kSentinelRefresh, "new-access"}));
    write([&](transaction& tx) { tx.remove(only_account(tx)); });
    run_queued();
    EXPECT_EQ(credentials->read(zguid), std::nullopt);
    EXPECT_FALSE(noting->threads().empty());
    for (auto id : noting->threads()) EXPECT_NE(id, writer);
}

// Refuses every write, as a keyring whose unlock prompt the user dismissed;
// `meanwhile` runs while the first refused write waits on its prompt.
class refusing_store : public platform::credential_store {
  public:
    std::optional<platform::account_credentials> read(std::string_view) override { return {}; }
    void write(std::string_view, const platform::account_credentials&) override {
        if (++writes == 1 && meanwhile) meanwhile();
        throw platform::credential_store_error("Secret Service: the keyring is locked");
    }
    void remove(std::string_view) override { ++removals; }
    std::function<void()> meanwhile;
    std::atomic<int> writes = 0;
    std::atomic<int> removals = 0;
};

TEST_F(StoreEffectsTest, AWriteTheKeyringRefusedIsTriedAgainOnlyForALaterChange) {
    auto refusing = std::make_shared<refusing_store>();
    platform::set_current_credential_store(refusing);
    std::vector<std::function<void()>> queued;
    std::mutex mutex;
    install_store_hooks([&](std::function<void()> work) {
        std::lock_guard lock(mutex);
        queued.push_back(std::move(work));
    });
    // Runs the queued keyring work in order, and what it queues in turn.
    auto run_queued = [&] {
        std::thread([&] {
            for (;;) {
                std::function<void()> next;
                {
                    std::lock_guard lock(mutex);
                    if (queued.empty()) return;
                    next = std::move(queued.front());
                    queued.erase(queued.begin());
                }
                next();
            }
        }).join();
    };
    // A sign-in sets the grant and the refresh token (two saves), and the
    // access token arrives while the keyring asks to be unlocked.
    std::string zguid;
    write([&](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        a->set_tokenData(platform::entity::blob{0x01});
        a->set_tokenRefresh(kSentinelRefresh);
        zguid = a->zguid().value();
    });
    refusing->meanwhile = [&] {
        VKOStoreHooks::credential_store()->save(zguid, "tokenAccess",
                                                platform::entity::blob{'a', 'c'});
    };
    std::string failure;
    VKOStoreHooks::credential_store()->after_writes(zguid,
                                                    [&](std::string f) { failure = std::move(f); });
    run_queued();
    // One refusal answers every change made until then: the user is not
    // asked again for them.
    EXPECT_EQ(refusing->writes, 1);
    EXPECT_NE(failure.find("the keyring is locked"), std::string::npos) << failure;

    // A later change asks again; a removal always runs.
    write([&](transaction& tx) { only_account(tx)->set_tokenAccess("next-access"); });
    run_queued();
    EXPECT_EQ(refusing->writes, 2);
    write([&](transaction& tx) { tx.remove(only_account(tx)); });
    run_queued();
    EXPECT_EQ(refusing->removals, 1);
}

std::string read_file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(StoreEffectsTest, PlainCredentialsOfAnEarlierStoreMoveOutOfTheFile) {
    const std::string access = "ya29.access-TOKEN-SENTINEL";
    const platform::entity::blob grant{'d', 'a', 't', 'a', '-', 'T', 'O', 'K', 'E', 'N',
                                       '-', 'S', 'E', 'N', 'T', 'I', 'N', 'E', 'L'};
    std::string zguid;
    write([&](transaction& tx) {
        auto a = tx.insert<VKOAccount>();
        a->set_raw("tokenRefresh", kSentinelRefresh);
        a->set_raw("tokenAccess", access);
        a->set_raw("tokenData", grant);
        zguid = a->zguid().value();
    });
    std::promise<void> done;
    VKOStoreSetup::secure_credentials(*data, [&](std::exception_ptr e) {
        if (e)
            done.set_exception(e);
        else
            done.set_value();
    });
    done.get_future().get();
    auto item = credentials->read(zguid);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->token_refresh, kSentinelRefresh);
    EXPECT_EQ(item->token_access, access);
    EXPECT_EQ(item->token_data, grant);
    write([&](transaction& tx) {
        auto a = only_account(tx);
        EXPECT_FALSE(a->has_plain_credentials());
        EXPECT_EQ(a->tokenAccess(), access);
    });
    auto file = data->file();
    data.reset();  // closes the store, folding the journal in
    for (auto p : {file, std::filesystem::path(file.string() + "-wal")}) {
        EXPECT_EQ(read_file_bytes(p).find("TOKEN-SENTINEL"), std::string::npos) << p;
    }
}

// The store's own levels go to the log; a fatal report ends the process
// through the logger's fatal abort, which names where it came from.
TEST(StoreLogDeathTest, AFatalReportEndsTheProcessThroughTheLogger) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VKOStoreSetup::store_log(platform::entity::log_level::warn, "slow_transaction 900 ms, 1 rows",
                             std::source_location::current());
    auto where = std::source_location::current();
    EXPECT_DEATH(
        VKOStoreSetup::store_log(platform::entity::log_level::fatal, "rollback failed", where),
        "Fatal error: file .*store_effects_test.cpp, line " + std::to_string(where.line()));
}

}  // namespace
