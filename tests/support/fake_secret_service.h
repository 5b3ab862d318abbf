// A small Secret Service (org.freedesktop.secrets) on a private session bus,
// for the tests of how the keyring backend meets prompts: one default
// collection that can be locked, so that storing or reading needs an unlock
// prompt which the test answers or dismisses when it likes, and a mode in
// which the service answers nothing, as a daemon that hangs. Secrets travel
// with the "plain" algorithm: the bus is the test's own.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kova_test {

class fake_secret_service {
  public:
    // Takes the service's name on the bus at `bus_address` (a keyring_session
    // started without a keyring) and serves it from a thread of its own.
    explicit fake_secret_service(const std::string& bus_address);
    ~fake_secret_service();
    fake_secret_service(const fake_secret_service&) = delete;
    fake_secret_service& operator=(const fake_secret_service&) = delete;

    // Locks the default collection: creating or reading an item then needs
    // an unlock prompt.
    void lock();
    // From now on no call is answered.
    void hang();
    // How many calls wait unanswered since hang().
    std::size_t calls_held() const;
    // Answers the calls held since hang(), and those that follow, again.
    void resume();
    // How many prompts a caller has asked to show, and how many of those the
    // caller dismissed itself (as a caller that gives up does).
    std::size_t prompts_shown() const;
    std::size_t prompts_dismissed_by_caller() const;
    // Completes every prompt shown and still open: answered unlocks the
    // collection; otherwise the user dismissed the prompt.
    void complete_prompts(bool answered);

    using attributes = std::map<std::string, std::string>;
    struct item {
        attributes attrs;
        std::string secret;
    };
    std::vector<item> items() const;

  private:
    struct state;
    // Runs `work` on the service's thread and waits for it.
    void on_service_thread(const std::function<void()>& work) const;
    std::unique_ptr<state> state_;
};

}  // namespace kova_test
