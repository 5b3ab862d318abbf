#include "content/message_id_utility.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

TEST(MessageIdUtility, DomainRules) {
    char host[512] = {};
    gethostname(host, sizeof host - 1);
    const std::string forty(40, 'd'), thirty(30, 'e');
    const struct {
        std::string mail;
        std::string domain;
    } cases[] = {
        {"ann@example.com", "example.com"},
        {"ann@" + forty, forty.substr(0, 30)},
        {"ann@" + thirty, thirty},
        {"no-at-sign", host},
        {"ann@", host},
        {"a@middle@end", "middle"},
        {"ann@ex ample\r\n.com", "example.com"},  // never a broken header
    };
    for (auto& c : cases) {
        std::string id = VKOMessageIdUtility::generateMessageId(c.mail);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(
            id, m, std::regex(R"(etPan\.([0-9a-f]+)\.([0-9a-f]+)\.([0-9a-f]+)@(.*))")))
            << id;
        EXPECT_EQ(m[3].str(), (std::ostringstream() << std::hex << getpid()).str());
        EXPECT_EQ(m[4].str(), c.domain) << c.mail;
    }
    EXPECT_NE(VKOMessageIdUtility::generateMessageId("a@b.c"),
              VKOMessageIdUtility::generateMessageId("a@b.c"));
}
