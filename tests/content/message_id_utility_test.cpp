/*
 * Checks the Message-ID that generateMessageId builds from a sender's address: a fixed etPan
 * prefix, three hexadecimal fields and a domain. The first test uses the default sources and can
 * only match the shape of the varying fields, while the second passes in its own sources and
 * compares the whole string.
 */
#include "content/message_id_utility.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

TEST(MessageIdUtility, DomainRules) {
    // The zeroed array and the size less one keep the name terminated even if gethostname cuts it
    // short.
    char host[512] = {};
    gethostname(host, sizeof host - 1);
    // The domain is cut after 30 characters: forty shrinks to its first 30, while thirty passes
    // whole.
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
    // Process and host are the same for both calls, so the first two fields have to make the
    // difference.
    EXPECT_NE(VKOMessageIdUtility::generateMessageId("a@b.c"),
              VKOMessageIdUtility::generateMessageId("a@b.c"));
}

// A retried send finds its first try by the Message-ID, through a search that
// takes only ASCII dot-atom characters: an international domain or host name
// is written in its ASCII form.
TEST(MessageIdUtility, InternationalNamesAreWrittenInTheirAsciiForm) {
    const struct {
        std::string mail;
        std::string host;
        std::string domain;
    } cases[] = {
        {"ann@b\u00fccher.example", "box", "xn--bcher-kva.example"},
        {"ann@\xe2\x98\x83.net", "box", "xn--n3h.net"},
        {"ann@Example.COM", "box", "Example.COM"},
        {"ann@\xff\xfe.example", "box", "box"},  // no ASCII form: the host name
        {"no-at-sign", "b\u00fccher", "xn--bcher-kva"},
        {"no-at-sign", "", "localhost"},
        {"no-at-sign", "\xff", "localhost"},
    };
    for (const auto& c : cases) {
        // The sources fill the fields in this order, printed in hex without leading zeros.
        const VKOMessageIdUtility::sources inputs{[] { return 0x65000000L; },
                                                  [] { return 0x1234L; }, [] { return 0x99u; },
                                                  [&] { return c.host; }};
        const std::string id = VKOMessageIdUtility::generateMessageId(c.mail, inputs);
        EXPECT_EQ(id, "etPan.65000000.1234.99@" + c.domain) << c.mail;
    }
}
