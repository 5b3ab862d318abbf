// Opening the store: the SQLite storage description and the asynchronous
// add that makes the data stack of the model "Kova" the default one.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/entity/stack.h"

// The SQLite storage handed to the store layer.
class STRCustomSQLiteStore {
  public:
    enum local_storage_option : unsigned { allow_synchronous_lightweight_migration = 1 };

    // The constructor the boot path uses.
    STRCustomSQLiteStore(std::filesystem::path file_url, std::optional<std::string> configuration,
                         std::vector<std::string> migration_mapping_providers,
                         unsigned local_storage_options);

    std::optional<std::string> configuration;
    std::map<std::string, std::string> storeOptions;  // the SQLite pragmas
    std::filesystem::path fileURL;
    std::vector<std::string> migrationMappingProviders;
    unsigned localStorageOptions = 0;
    std::weak_ptr<platform::entity::stack> dataStack;

    static constexpr const char* store_type = "SQLite";
    // The options the store is opened with: the pragmas, plus automatic
    // migration and mapping inference when lightweight migration is allowed.
    platform::entity::store_options store_options() const;
    std::optional<std::uintmax_t> file_size() const;
    // Folds the journal back into the file and removes the "-shm" file.
    void finalize() const;
    // Moves the store and its companions into `trash_folder` and deletes them
    // later on `background`; deletes in place when that fails.
    void erase(const std::filesystem::path& trash_folder,
               std::function<void(std::function<void()>)> background = {}) const;
};

class VKOStoreSetup {
  public:
    // Opens `<app_data_path>/<name>.sqlite` (name "Kova" when none) as the
    // default data stack. `completion` runs once, on the store's queue: true
    // when the store was added; false when there is no data folder (nothing
    // logged) or adding failed (logged at error level).
    static void add_sqlite_store(const std::optional<std::string>& name,
                                 const std::optional<std::filesystem::path>& app_data_path,
                                 std::function<void(bool)> completion);
    // The same, with the failure's text for the user (empty on success).
    static void add_sqlite_store_reporting(
        const std::optional<std::string>& name,
        const std::optional<std::filesystem::path>& app_data_path,
        std::function<void(bool, const std::string&)> completion);
    // The store's logger: levels go to the log, a fatal report through
    // VKOLogger's fatal abort, which ends the process.
    static void store_log(platform::entity::log_level level, const std::string& text,
                          const std::source_location& where);
    // Moves credentials a store written earlier kept in account rows to the
    // credential store, clears the columns and folds the journal into the
    // file, so no copy stays in the file's pages. `done` runs on the writer
    // queue with the failure, if any.
    static void secure_credentials(platform::entity::stack& data,
                                   platform::entity::stack::completion done);
    // The trash folder of erased stores: "<cache>/<app id>/trash".
    static std::filesystem::path trash_folder(const std::filesystem::path& cache_folder,
                                              const std::optional<std::string>& app_id);
};
