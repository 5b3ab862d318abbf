#include "people/contact_import.h"

#include <cstdio>
#include <ctime>

#include "Core/logging/log.h"
#include "Core/operations/chain.h"
#include "people/contact_gmail_import.h"
#include "people/contact_system_operations.h"
#include "platform/foundation/user_defaults.h"

using std::chrono::system_clock;

std::string iso8601_utc(system_clock::time_point t) {
    const std::time_t seconds = system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::optional<system_clock::time_point> parse_iso8601_utc(const std::string& text) {
    std::tm utc{};
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &utc.tm_year, &utc.tm_mon,
                    &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &consumed) != 6 ||
        static_cast<std::size_t>(consumed) != text.size())
        return std::nullopt;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    const std::tm given = utc;
    const std::time_t seconds = timegm(&utc);
    // timegm normalises out-of-range fields ("2024-02-30"): such text is no date.
    if (seconds == -1 || utc.tm_mday != given.tm_mday || utc.tm_mon != given.tm_mon ||
        utc.tm_hour != given.tm_hour || utc.tm_min != given.tm_min || utc.tm_sec != given.tm_sec)
        return std::nullopt;
    return system_clock::from_time_t(seconds);
}

namespace {

// Whether an import ended less than `limit` seconds before `now`. A date ahead
// of the clock (the clock was set back) would hold every import off for as
// long: it counts as none, as does text that is no date.
bool imported_recently(const std::optional<std::string>& stored, system_clock::time_point now,
                       double limit) {
    if (!stored) return false;
    const auto last = parse_iso8601_utc(*stored);
    if (!last.has_value()) return false;
    const auto elapsed = std::chrono::duration<double>(now - last.value()).count();
    return elapsed >= 0 && elapsed < limit;
}

}  // namespace

void VKOContactImportOperation::execute() {
    if (!force && imported_recently(platform::user_defaults::shared().text(contact_key), now(),
                                    enlapsed_seconds))
        return VKOBaseOperation::finish(std::vector<std::any>{}, nullptr);
    ran_ = true;
    register_reducible_list<std::shared_ptr<VKOContact>>();
    auto system = std::make_shared<VKOContactSystemImportOperation>();
    make_tolerant(*system);
    auto google = std::make_shared<VKOContactGmailImportOperation>();
    make_tolerant(*google);
    run_children({system, google}, chain_mode::op_reduce);
}

void VKOContactImportOperation::finish(std::any result, std::exception_ptr error) {
    if (ran_) {
        auto& defaults = platform::user_defaults::shared();
        defaults.set_string(contact_key, iso8601_utc(now()));
        defaults.synchronize();
    }
    VKOBaseOperation::finish(std::move(result), error);
}

std::int64_t VKOContactCleanOperation::data(platform::entity::transaction& tx) {
    auto contacts = tx.fetch<VKOContact>();
    for (const auto& contact : contacts) tx.remove(contact);
    return static_cast<std::int64_t>(contacts.size());
}

namespace {

// Fails the Sync before anything is deleted when the address book cannot be
// read: deleting first would leave the user with no contacts and no ranks.
class contacts_access_check final : public VKOBaseOperation {
  public:
    void execute() override {
        if (platform::current_address_book()->status() != platform::address_book_status::authorized)
            throw VKOError(icon_error::contacts_not_authorized);
        finish({}, nullptr);
    }
};

}  // namespace

void VKOContactDeleteImportOperation::execute() {
    register_reducible_list<std::shared_ptr<VKOContact>>();
    auto import = std::make_shared<VKOContactImportOperation>();
    import->force = true;
    auto check = std::make_shared<contacts_access_check>();
    run_children({check, std::make_shared<VKOContactCleanOperation>(), import},
                 chain_mode::op_reduce);
}
