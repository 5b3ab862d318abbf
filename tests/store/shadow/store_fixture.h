// A fresh Kova store of the test's own, with the configuration's Files and
// Render folders below the test root and the store hooks installed over an
// in-memory credential store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Core/config/config.h"
#include "app/store_hooks/store_hooks.h"
#include "platform/entity/stack.h"
#include "platform/secrets/credential_store.h"
#include "store/model/model.h"
#include "store/model/store_hooks.h"
#include "store/setup/store_setup.h"
#include "tests/support/fresh_folder.h"

namespace kova_test {

class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        static int n = 0;
        root = fresh_folder("shadow_" + std::to_string(++n));
        std::filesystem::create_directories(root / "Files");
        std::filesystem::create_directories(root / "Render");
        auto& config = VKOConfig::shared();
        config.app_file_path = root / "Files";
        config.app_render_path = root / "Render";

        credentials = platform::make_memory_credential_store();
        platform::set_current_credential_store(credentials);
        previous_credential_store = VKOStoreHooks::credential_store();
        // Keyring writes run at once here, so a test reads them back directly.
        install_store_hooks([](std::function<void()> work) { work(); });

        data = std::make_shared<platform::entity::stack>(kova_model_ptr());
        STRCustomSQLiteStore storage(root / "KovaOSX.sqlite", std::nullopt, {},
                                     STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
        data->add_store(storage.store_options());
    }

    void TearDown() override {
        data.reset();
        VKOStoreHooks::set_account_folder_remover({});
        VKOStoreHooks::set_message_folder_remover({});
        VKOStoreHooks::set_credential_store(previous_credential_store);
        auto& config = VKOConfig::shared();
        config.app_file_path.reset();
        config.app_render_path.reset();
    }

    // Runs `body` in one write transaction and waits; rethrows its failure.
    void write(const std::function<void(platform::entity::transaction&)>& body) {
        data->perform_write_and_wait(body);
    }

    std::filesystem::path root;
    std::shared_ptr<platform::credential_store> credentials;
    std::shared_ptr<VKOAccountCredentialStore> previous_credential_store;
    std::shared_ptr<platform::entity::stack> data;
};

}  // namespace kova_test
