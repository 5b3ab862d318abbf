#include "store/setup/store_setup.h"

#include "Core/logging/log.h"
#include "Core/logging/logger.h"
#include "platform/entity/sqlite.h"
#include "store/model/model.h"

STRCustomSQLiteStore::STRCustomSQLiteStore(std::filesystem::path file_url,
                                           std::optional<std::string> configuration_,
                                           std::vector<std::string> migration_mapping_providers,
                                           unsigned local_storage_options)
    : configuration(std::move(configuration_)),
      storeOptions{{"journal_mode", "WAL"}},
      fileURL(std::move(file_url)),
      migrationMappingProviders(std::move(migration_mapping_providers)),
      localStorageOptions(local_storage_options) {}

platform::entity::store_options STRCustomSQLiteStore::store_options() const {
    platform::entity::store_options o;
    o.file = fileURL;
    o.pragmas = storeOptions;
    bool lightweight = (localStorageOptions & allow_synchronous_lightweight_migration) != 0;
    o.migrate_automatically = lightweight;
    o.infer_mapping_automatically = lightweight;
    return o;
}

std::optional<std::uintmax_t> STRCustomSQLiteStore::file_size() const {
    std::error_code ec;
    auto size = std::filesystem::file_size(fileURL, ec);
    if (ec) return std::nullopt;
    return size;
}

void STRCustomSQLiteStore::finalize() const {
    if (auto s = dataStack.lock(); s && s->has_store()) {
        s->finalize();
        return;
    }
    {
        platform::entity::connection c(fileURL);
        c.exec("PRAGMA journal_mode = DELETE");
    }
    std::error_code ec;
    std::filesystem::remove(fileURL.string() + "-shm", ec);
}

void STRCustomSQLiteStore::erase(const std::filesystem::path& trash_folder,
                                 std::function<void(std::function<void()>)> background) const {
    platform::entity::erase_store(fileURL, trash_folder, std::move(background));
}

std::filesystem::path VKOStoreSetup::trash_folder(const std::filesystem::path& cache_folder,
                                                  const std::optional<std::string>& app_id) {
    return cache_folder / (app_id && !app_id->empty() ? *app_id : std::string("kova.store")) /
           "trash";
}

void VKOStoreSetup::store_log(platform::entity::log_level level, const std::string& text,
                              const std::source_location& where) {
    switch (level) {
        case platform::entity::log_level::verbose:
            log_verbose(text);
            break;
        case platform::entity::log_level::info:
            log_info(text);
            break;
        case platform::entity::log_level::warn:
            log_warn(text);
            break;
        case platform::entity::log_level::error:
            log_error(text);
            break;
        case platform::entity::log_level::fatal:
            VKOLogger::shared().fatal_abort(text, where.file_name(), static_cast<int>(where.line()),
                                            where.function_name());
    }
}

void VKOStoreSetup::secure_credentials(platform::entity::stack& data,
                                       platform::entity::stack::completion done) {
    auto moved = std::make_shared<bool>(false);
    data.perform_write(
        [moved](platform::entity::transaction& tx) {
            for (auto& account : tx.fetch<VKOAccount>()) {
                if (!account->has_plain_credentials()) continue;
                account->move_plain_credentials();
                *moved = true;
            }
        },
        [&data, moved, done = std::move(done)](std::exception_ptr error) {
            if (!error && *moved) {
                try {
                    data.writer_connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
                } catch (...) {
                    error = std::current_exception();
                }
            }
            if (done) done(error);
        });
}

void VKOStoreSetup::add_sqlite_store(const std::optional<std::string>& name,
                                     const std::optional<std::filesystem::path>& app_data_path,
                                     std::function<void(bool)> completion) {
    add_sqlite_store_reporting(
        name, app_data_path, [completion = std::move(completion)](bool added, const std::string&) {
            completion(added);
        });
}

void VKOStoreSetup::add_sqlite_store_reporting(
    const std::optional<std::string>& name,
    const std::optional<std::filesystem::path>& app_data_path,
    std::function<void(bool, const std::string&)> completion) {
    std::string store_name = name.value_or("Kova");
    log_verbose("VKOBoot_data " + store_name);
    if (!app_data_path || app_data_path->empty()) {
        completion(false, "no data folder");
        return;
    }
    auto file = *app_data_path / (store_name + ".sqlite");
    auto data_stack = std::make_shared<platform::entity::stack>(kova_model_ptr());
    platform::entity::stack::set_default_stack(data_stack);
    data_stack->set_logger(&VKOStoreSetup::store_log);
    STRCustomSQLiteStore storage(file, std::nullopt, {},
                                 STRCustomSQLiteStore::allow_synchronous_lightweight_migration);
    storage.dataStack = data_stack;
    data_stack->add_store_async(
        storage.store_options(),
        [data_stack, completion = std::move(completion)](std::exception_ptr error) {
            if (!error) {
                log_info("Successfully added sqlite store");
                secure_credentials(*data_stack, [](std::exception_ptr e) {
                    if (e) log_error("credentials not moved from the store");
                });
                // Queued after the move: runs when it is done.
                data_stack->dispatch([completion] { completion(true, {}); });
                return;
            }
            std::string text;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                text = e.what();
            } catch (...) {
                text = "unknown error";
            }
            log_error("Failed adding sqlite store with error: " + text);
            completion(false, text);
        });
}
