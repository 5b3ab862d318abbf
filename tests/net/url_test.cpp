/*
 * Checks the URL helpers as pure string functions: which addresses may be used, how they split,
 * join and take a query, and what a redacted one shows.
 */
#include "platform/net/url.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlTest, SecureOrLoopbackPolicy) {
    struct row {
        const char* url;
        bool allowed;
    };
    const row rows[] = {
        {"https://example.com/x", true},
        {"http://example.com/x", false},
        {"http://127.0.0.1:8080/", true},
        {"http://127.4.5.6/", true},
        {"http://localhost:9/", true},
        {"http://[::1]:9/", true},
        {"http://127.0.0.1.example.com/", false},
        {"http://128.0.0.1/", false},
        {"ftp://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(platform::is_secure_or_loopback(r.url), r.allowed) << r.url;
}

TEST(UrlTest, ParseGivesParts) {
    auto parts = platform::parse_url("http://[::1]:8080/a/b?x=1");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "http");
    // The host comes without the brackets the URL needs around IPv6.
    EXPECT_EQ(parts->host, "::1");
    EXPECT_EQ(parts->port, 8080);
    EXPECT_EQ(parts->path, "/a/b");
    EXPECT_EQ(parts->query, "x=1");
    EXPECT_FALSE(platform::parse_url("mailto:a@b.c"));
}

TEST(UrlTest, QueryItemsAreEncodedAndAppended) {
    EXPECT_EQ(platform::url_with_query("https://h/p", {{"ip", "1.2.3.4"}, {"auth", "a b&c=d"}}),
              "https://h/p?ip=1.2.3.4&auth=a%20b%26c%3Dd");
    // New items go before the fragment, and é becomes its two UTF-8 bytes; an unescaped & in a
    // value would start another item.
    EXPECT_EQ(platform::url_with_query("https://h/p?x=1#top", {{"y", "é"}}),
              "https://h/p?x=1&y=%C3%A9#top");
    EXPECT_EQ(platform::url_with_query("https://h/p?", {{"y", "2"}}), "https://h/p?y=2");
}

TEST(UrlTest, JoinPutsOneSlashBetween) {
    for (const char* root : {"https://h/api", "https://h/api/", "https://h/api//"})
        for (const char* path : {"v1/x", "/v1/x"})
            EXPECT_EQ(platform::join_url(root, path), "https://h/api/v1/x") << root << " " << path;
}

TEST(UrlTest, RedactedUrlHidesQueryValuesAndUserInfo) {
    EXPECT_EQ(platform::redacted_url("https://me:pw@h.example/p?ip=1&auth=k&flag"),
              "https://h.example/p?ip=*&auth=*&flag");
    // With no query or user info, nothing changes.
    EXPECT_EQ(platform::redacted_url("https://h.example/p"), "https://h.example/p");
    EXPECT_EQ(platform::redacted_url("garbage"), "<invalid address>");
}

}  // namespace
