#include "platform/google/authorization_archive.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::google::AuthorizationState;

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

AuthorizationState full_state() {
    AuthorizationState state;
    state.refresh_token = "1//0refresh-SECRET";
    state.access_token = "ya29.access-SECRET";
    state.access_token_expiration =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    state.user_id = "110169484474386276334";
    state.user_email = "zoë@example.com";
    state.user_email_is_verified = true;
    return state;
}

TEST(AuthorizationArchive, RoundTripsFullAndSparseSessions) {
    AuthorizationState sparse;
    sparse.refresh_token = "1//only-refresh";
    for (const auto& state : {full_state(), sparse, AuthorizationState{}}) {
        auto archive = platform::google::archive_authorization(state);
        ASSERT_FALSE(archive.empty());
        EXPECT_EQ(platform::google::unarchive_authorization(archive), state);
    }
}

TEST(AuthorizationArchive, EmptyDataIsNoSession) {
    EXPECT_EQ(platform::google::unarchive_authorization({}), std::nullopt);
}

TEST(AuthorizationArchive, DamagedOrNewerDataIsAnError) {
    auto good = platform::google::archive_authorization(full_state());
    std::vector<std::uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"truncated", truncated},
        {"not json", bytes("bplist00\x01\x02")},
        {"json null", bytes("null")},
        {"list", bytes("[1,2]")},
        {"no format", bytes(R"({"version":1,"refresh_token":"x"})")},
        {"other format", bytes(R"({"format":"other","version":1})")},
        {"no version", bytes(R"({"format":"kova.authorization"})")},
        {"newer version", bytes(R"({"format":"kova.authorization","version":2})")},
        {"token not text",
         bytes(R"({"format":"kova.authorization","version":1,"refresh_token":7})")},
        {"expiry not a time",
         bytes(R"({"format":"kova.authorization","version":1,"access_token_expiration":"soon"})")},
        {"flag not a flag",
         bytes(R"({"format":"kova.authorization","version":1,"user_email_is_verified":"1"})")},
    };
    for (const auto& [name, data] : cases) {
        EXPECT_THROW(platform::google::unarchive_authorization(data),
                     platform::google::authorization_archive_error)
            << name;
    }
}

TEST(AuthorizationArchive, TextThatIsNotUtf8CannotBeArchived) {
    AuthorizationState state;
    state.user_email = "\xff\xfe@example.com";
    EXPECT_THROW(platform::google::archive_authorization(state),
                 platform::google::authorization_archive_error);
}

TEST(AuthorizationArchive, DescriptionNamesTheUserButNoToken) {
    std::string text = platform::google::describe(full_state());
    EXPECT_NE(text.find("110169484474386276334"), std::string::npos) << text;
    EXPECT_NE(text.find("zoë@example.com"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

}  // namespace
