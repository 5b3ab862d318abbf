/*
 * Checks a list of listeners that does not keep them alive: the tests own them through shared_ptr,
 * and invoke calls those that remain in the order they were added. heard() turns one invoke into a
 * list of names, so order and membership are compared together.
 */
#include "platform/foundation/multicast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
struct Listener {
    explicit Listener(std::string name) : name(std::move(name)) {}
    std::string name;
};

std::vector<std::string> heard(platform::multicast<Listener>& m) {
    std::vector<std::string> names;
    m.invoke([&](Listener& l) { names.push_back(l.name); });
    return names;
}
}  // namespace

TEST(Multicast, CallsLiveListenersInOrderAndForgetsTheGoneOnes) {
    platform::multicast<Listener> m;
    auto a = std::make_shared<Listener>("a");
    auto b = std::make_shared<Listener>("b");
    auto c = std::make_shared<Listener>("c");
    m.add(a);
    m.add(b);
    m.add(c);
    m.add(a);  // once only
    EXPECT_EQ(heard(m), (std::vector<std::string>{"a", "b", "c"}));
    // Drops the only owner, so the listener is gone without any call to remove.
    b.reset();
    EXPECT_EQ(heard(m), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(m.count(), 2u);
    m.remove(a.get());
    EXPECT_EQ(heard(m), (std::vector<std::string>{"c"}));
}

TEST(Multicast, AListenerMayChangeTheListWhileCalled) {
    platform::multicast<Listener> m;
    auto a = std::make_shared<Listener>("a");
    auto late = std::make_shared<Listener>("late");
    m.add(a);
    std::vector<std::string> names;
    m.invoke([&](Listener& l) {
        names.push_back(l.name);
        // Changes the list in the middle of invoke: the newcomer is not called in this round, only
        // from the next one.
        m.remove(&l);
        m.add(late);
    });
    EXPECT_EQ(names, (std::vector<std::string>{"a"}));
    EXPECT_EQ(heard(m), (std::vector<std::string>{"late"}));
}
