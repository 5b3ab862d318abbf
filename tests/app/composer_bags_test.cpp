/*
 * Exercises the ways a composer gets prefilled from outside: files become attachments, opened URLs
 * are sorted into sign-in redirects and file paths, and a log folder becomes a support message.
 * The tests build real folders and compare the resulting bags field by field. The sign-in test
 * runs a real flow object held by a small in-memory holder, which shows whether open_urls clears
 * it. Configuration and environment values are set before the call that reads them and stay set
 * for the process.
 */
#include "app/startup/composer_bags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "Core/config/config.h"
#include "content/address_utility.h"
#include "google/gmail_utility.h"
#include "platform/net/http_session.h"
#include "tests/support/fresh_folder.h"
#include "tests/support/shared_log.h"

namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the size on disk is final when this
// returns. Zero bytes still create the file, but the folder must already exist.
void write(const fs::path& p, std::size_t bytes) {
    std::ofstream(p) << std::string(bytes, 'x');
}

// Gives open_urls a place to find the running flow and to clear it; the flow itself never sees
// this holder.
class flow_holder final : public GmailAuthFlowProtocol {
  public:
    std::shared_ptr<platform::oauth_flow_session> my_gmail_oauth_flow() const override {
        return flow;
    }
    void set_my_gmail_oauth_flow(std::shared_ptr<platform::oauth_flow_session> f) override {
        flow = std::move(f);
    }
    std::shared_ptr<platform::oauth_flow_session> flow;
};

}  // namespace

TEST(ComposerBags, FilesBecomeAttachmentsInOrderNamedAndSized) {
    const fs::path folder = kova_test::fresh_folder("bags/files");
    write(folder / "b.pdf", 10);
    write(folder / "a name.txt", 3);
    write(folder / "c", 0);
    // The last path is never written: a file that can't be measured still becomes an attachment,
    // with size 0, and keeps its place in the order.
    const std::vector<fs::path> paths{folder / "b.pdf", folder / "a name.txt", folder / "c",
                                      folder / "missing"};
    const VKOComposerInfoBag bag = files_bag(paths);

    ASSERT_EQ(bag.ci_attachments.size(), 4u);
    const std::pair<const char*, std::int64_t> expected[] = {
        {"b.pdf", 10}, {"a name.txt", 3}, {"c", 0}, {"missing", 0}};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& a = bag.ci_attachments[i];
        EXPECT_EQ(a.name, expected[i].first);
        EXPECT_EQ(a.size, expected[i].second);
        EXPECT_TRUE(a.added_from_start);
        EXPECT_FALSE(a.is_internal || a.is_signature);
        EXPECT_TRUE(a.original_attachment_zguid.empty() && a.content_id.empty());
    }
    // Only the URL is percent-encoded, while the name keeps its plain space. The folder part is
    // compared as it stands, so the test folder's path must need no escaping.
    EXPECT_EQ(bag.ci_attachments[1].local_url, "file://" + (folder / "a%20name.txt").string());
    EXPECT_TRUE(bag.ci_to.empty() && bag.ci_cc.empty() && bag.ci_bcc.empty());
    EXPECT_FALSE(bag.custom_html || bag.custom_subject);
}

TEST(ComposerBags, UrlsGoFirstToTheRunningSignInThenFilesAreCollected) {
    VKOGmailUtility::oauth_client_id = "1-a.apps.googleusercontent.com";
    VKOGmailUtility::oauth_service = {"https://auth.test/auth", "https://auth.test/token"};
    platform::http_session http;
    flow_holder holder;
    int outcomes = 0;
    holder.flow = platform::present_authorization_request(
        VKOGmailUtility::make_authorization_request(std::nullopt), [&](auto, auto) { ++outcomes; },
        http, [](const std::string&) {});
    // The flow recognises its own redirect by the state value, so that is taken from the live
    // request. The access_denied error ends the sign-in without a token exchange.
    const std::string redirect = VKOGmailUtility::redirect_address() +
                                 "?state=" + holder.flow->request().state + "&error=access_denied";

    // Of the six URLs, the first redirect goes to the flow and the two file URLs become paths,
    // with %20 decoded to a space. The web page, the mail link and the repeated redirect yield
    // nothing.
    const auto paths = open_urls(holder, {"file:///tmp/one.eml", "https://example.com/x", redirect,
                                          redirect, "file:///tmp/two%20words.pdf", "mailto:a@b.c"});
    EXPECT_EQ(paths, (std::vector<fs::path>{"/tmp/one.eml", "/tmp/two words.pdf"}));
    EXPECT_FALSE(holder.flow);
    EXPECT_EQ(outcomes, 1);  // the second redirect is no longer offered to a flow
    EXPECT_TRUE(open_urls(holder, {"https://example.com/", "not a url"}).empty());
}

TEST(ComposerBags, SendLogsAttachesEveryEntryOfTheLogFolderToTheSupportAddress) {
    kova_test::setup_shared_log();
    VKOConfig::shared().os_system = "Debian 12";
    VKOConfig::shared().app_short_version = "0.1.0";
    setenv("KOVA_SUPPORT_MAIL", "help@kova.test", 1);
    const fs::path folder = kova_test::fresh_folder("bags/logs");
    write(folder / "kova-1.log", 5);
    write(folder / "kova-2.log", 7);
    write(folder / "kova-3.log", 1);
    write(folder / "notes.txt", 2);
    // The link's target doesn't exist, so the entry is listed but its size can't be read; it is
    // attached all the same, with size 0.
    fs::create_symlink(folder / "gone", folder / "dangling.log");

    const auto bag = send_logs_bag(folder);
    ASSERT_TRUE(bag);
    // Directory order is unspecified, so the expected names come from a second walk of the
    // unchanged folder instead of a sorted list.
    std::vector<std::string> listing;
    for (const auto& entry : fs::directory_iterator(folder))
        listing.push_back(entry.path().filename());
    std::vector<std::string> names;
    for (const auto& a : bag->ci_attachments) {
        names.push_back(a.name);
        if (a.name == "dangling.log") {
            EXPECT_EQ(a.size, 0);
        }
        if (a.name == "kova-2.log") {
            EXPECT_EQ(a.size, 7);
        }
    }
    EXPECT_EQ(names, listing);
    EXPECT_EQ(names.size(), 5u);
    ASSERT_EQ(bag->ci_to.size(), 1u);
    EXPECT_EQ(bag->ci_to[0].mail, "help@kova.test");
    EXPECT_EQ(bag->ci_to[0].name, "Support");
    EXPECT_EQ(bag->ci_to[0].unique_composer_addres_id,
              VKOAddressUtility::unique_address_id("help@kova.test", "Support"));
    EXPECT_TRUE(bag->ci_cc.empty() && bag->ci_bcc.empty());
    EXPECT_FALSE(bag->custom_html);
    EXPECT_EQ(bag->custom_subject, "Kova Debian 12 [0.1.0 - 0.1.0]");
}

TEST(ComposerBags, SendLogsWithAnUnlistableFolderOpensNothingAndLogsOneError) {
    kova_test::setup_shared_log();
    // An unreadable folder gives no bag at all, which callers can tell apart from a bag without
    // attachments.
    EXPECT_FALSE(send_logs_bag(kova_test::test_root() / "no-such-folder"));
    const auto lines = kova_test::shared_log_lines_starting("send_logs ");
    EXPECT_EQ(lines.size(), 1u);
}
