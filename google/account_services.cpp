/*
 * Keeps one replaceable function for each service the account layer needs from above, and forwards
 * calls to it. Setters store into the global slots and the other methods read them, all under one
 * mutex, so both may happen on different threads. A call made before its function is plugged in
 * gets a fallback: an operation that ends at once, false, or nothing at all.
 */
#include "google/account_services.h"

#include <mutex>

namespace {

std::mutex g_mutex;
VKOAccountServices::add_account_factory g_add_account;
VKOAccountServices::push_account_factory g_push_account;
VKOAccountServices::list_folders_factory g_list_folders;
VKOAccountServices::cycle_active_fn g_cycle_active;
VKOAccountServices::refresh_folder_fn g_refresh_folder;
VKOAccountServices::present_error_fn g_present_error;
VKOAccountServices::present_signed_out_fn g_present_signed_out;

// Returns a copy so that the caller invokes it after the lock is released. Called under the lock,
// a function that came back into this class would deadlock, as std::mutex is not recursive.
template <class F>
F get(const F& slot) {
    std::lock_guard lock(g_mutex);
    return slot;
}

template <class F>
void put(F& slot, F f) {
    std::lock_guard lock(g_mutex);
    slot = std::move(f);
}

// Ends at once, with the error when one is given.
class immediate_operation : public VKOBaseOperation {
  public:
    // A null error means that the operation ends successfully.
    explicit immediate_operation(std::exception_ptr error = nullptr) : error_(error) {}
    void execute() override { finish({}, error_); }

  private:
    std::exception_ptr error_;
};

}  // namespace

void VKOAccountServices::set_add_account_factory(add_account_factory f) {
    put(g_add_account, std::move(f));
}

void VKOAccountServices::set_push_account_factory(push_account_factory f) {
    put(g_push_account, std::move(f));
}

void VKOAccountServices::set_list_folders_factory(list_folders_factory f) {
    put(g_list_folders, std::move(f));
}

// Both slots change under one lock: a caller that has seen the new `active` then also gets the new
// `refresh`.
void VKOAccountServices::set_app_cycle(cycle_active_fn active, refresh_folder_fn refresh) {
    std::lock_guard lock(g_mutex);
    g_cycle_active = std::move(active);
    g_refresh_folder = std::move(refresh);
}

void VKOAccountServices::set_error_presenter(present_error_fn f) {
    put(g_present_error, std::move(f));
}

std::shared_ptr<VKOBaseOperation> VKOAccountServices::make_add_account_operation(
    const std::optional<std::string>& mail,
    const std::shared_ptr<VKOAddAccountCreateViewControllerProtocol>& controller) {
    // An empty function tests false, so plugging one in brings the fallback back.
    if (auto f = get(g_add_account)) return f(mail, controller);
    return std::make_shared<immediate_operation>(
        std::make_exception_ptr(VKOError(data_error::missing_operation)));
}

std::shared_ptr<VKOBaseOperation> VKOAccountServices::make_push_account_operation(
    std::shared_ptr<VKOAccountShadow> shadow) {
    if (auto f = get(g_push_account)) return f(std::move(shadow));
    // Ends without an error, unlike the other two factories, so removing an account does not fail
    // merely because no push registration is plugged in.
    return std::make_shared<immediate_operation>();
}

std::shared_ptr<VKOBaseOperation> VKOAccountServices::make_list_folders_operation(
    std::shared_ptr<VKOAccountShadow> shadow) {
    if (auto f = get(g_list_folders)) return f(std::move(shadow));
    return std::make_shared<immediate_operation>(
        std::make_exception_ptr(VKOError(data_error::missing_operation)));
}

bool VKOAccountServices::cycle_active() {
    auto f = get(g_cycle_active);
    // The test comes first because calling an empty std::function throws.
    return f && f();
}

void VKOAccountServices::refresh_folder(const std::shared_ptr<VKOFolder>& folder) {
    if (auto f = get(g_refresh_folder)) f(folder);
}

void VKOAccountServices::present_error(const VKOError& error) {
    if (auto f = get(g_present_error)) f(error);
}

void VKOAccountServices::set_signed_out_presenter(present_signed_out_fn f) {
    put(g_present_signed_out, std::move(f));
}

void VKOAccountServices::present_signed_out(const std::string& mail, signed_out_reason reason) {
    if (auto f = get(g_present_signed_out)) f(mail, reason);
}
