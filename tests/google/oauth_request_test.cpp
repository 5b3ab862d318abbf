/*
 * Checks the parts of the OAuth code that need no network: the base64url coding, the PKCE values,
 * the authorization address and the redirect parser. The parts also check each other: an address
 * is built from a request, read back with the parser, and its challenge is worked out again from
 * the request's verifier.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/google/oauth_pkce.h"
#include "platform/google/oauth_request.h"

using namespace platform;

namespace {

// The secret is a text that occurs in no other field, so a test can search a finished address for
// it.
oauth_client_registration test_client() {
    return {{"https://accounts.example.test/o/oauth2/v2/auth", "https://oauth.example.test/token"},
            "123-abc.apps.example.test",
            "s3cret"};
}

}  // namespace

TEST(OAuthPkce, Base64UrlMatchesRfc4648Vectors) {
    // One, two, three and four bytes cover each way a group can end, always without padding. The
    // bytes fb ff use both characters that differ from the standard alphabet, and the zero bytes
    // need a length to survive as a string.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"\xfb\xff", "-_8"},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64url_encode(bytes), text);
        EXPECT_EQ(base64url_decode(text), bytes);
        // The appending form must add to what is already there, not replace it.
        std::string after = "head:";
        base64url_encode_append(bytes, after);
        EXPECT_EQ(after, "head:" + text);
    }
    // Decoding is more lenient than encoding: it also takes padding and the standard alphabet. A
    // character from neither alphabet throws.
    EXPECT_EQ(base64url_decode("Zm9vYg=="), "foob");
    EXPECT_EQ(base64url_decode("+/8="), "\xfb\xff");
    EXPECT_THROW(base64url_decode("Zm9v!"), std::invalid_argument);
}

TEST(OAuthPkce, ChallengeIsRfc7636AppendixB) {
    EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OAuthPkce, VerifiersAndStatesAreFreshAndWellFormed) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto verifier = make_code_verifier();
        // 43 characters is the length of 32 bytes in base64url without padding: 256 bits at six
        // per character, rounded up.
        ASSERT_EQ(verifier.size(), 43u);
        for (char c : verifier)
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
        seen.insert(verifier);
        seen.insert(make_oauth_state());
    }
    // Twenty rounds add two values each. Any repeat, even between a verifier and a state, would
    // leave fewer than 40.
    EXPECT_EQ(seen.size(), 40u);
}

TEST(OAuthRequest, AuthorizationUrlCarriesEveryValueOnceAndNoSecret) {
    const std::vector<std::string> scopes{"openid", "profile", "https://mail.google.com/"};
    for (bool hint : {false, true}) {
        url_query_items extra;
        if (hint) extra.emplace_back("login_hint", "ann+x@example.com");
        auto request = make_oauth_authorization_request(
            test_client(), scopes, "com.example.apps.123-abc:/oauthredirect", "code", extra);
        auto url = request.authorization_url();
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix. The question mark shows that the query begins right after the endpoint.
        ASSERT_EQ(url.rfind("https://accounts.example.test/o/oauth2/v2/auth?", 0), 0u) << url;
        EXPECT_EQ(url.find("s3cret"), std::string::npos);

        auto parsed = parse_redirect_address(url);
        ASSERT_TRUE(parsed);
        std::map<std::string, std::string> params(parsed->query.begin(), parsed->query.end());
        // A map keeps one entry per name, so a parameter sent twice would make it smaller than the
        // parsed list.
        EXPECT_EQ(params.size(), parsed->query.size()) << "a parameter was sent twice";
        EXPECT_EQ(params["client_id"], "123-abc.apps.example.test");
        EXPECT_EQ(params["redirect_uri"], "com.example.apps.123-abc:/oauthredirect");
        EXPECT_EQ(params["response_type"], "code");
        EXPECT_EQ(params["scope"], "openid profile https://mail.google.com/");
        EXPECT_EQ(params["state"], request.state);
        EXPECT_EQ(params["code_challenge_method"], "S256");
        // The address carries only the hash. The verifier itself stays in the request.
        EXPECT_EQ(params["code_challenge"], code_challenge_s256(request.code_verifier));
        // Counted before the lookup below, because operator[] would add the missing name.
        EXPECT_EQ(params.count("login_hint"), hint ? 1u : 0u);
        if (hint) {
            // The parser reads a bare plus as a blank, so this address comes back whole only if
            // the plus was sent as %2B.
            EXPECT_EQ(params["login_hint"], "ann+x@example.com");
        }
    }
}

TEST(OAuthRequest, EveryRequestHasItsOwnStateAndVerifier) {
    // Both calls get identical input, so any difference has to come from the random values.
    auto a = make_oauth_authorization_request(test_client(), {"openid"}, "x.y:/cb", "code", {});
    auto b = make_oauth_authorization_request(test_client(), {"openid"}, "x.y:/cb", "code", {});
    EXPECT_NE(a.state, b.state);
    EXPECT_NE(a.code_verifier, b.code_verifier);
}

TEST(OAuthRequest, RedirectThatIsNoUrlIsRefused) {
    // A scheme must start with a letter, go on with letters, digits, plus, minus or dot, and end
    // at a colon. The rows break this in turn: nothing at all, no colon, an empty scheme, a
    // leading digit, a blank, a missing colon again, and an underscore.
    for (const char* bad : {"", "oauthredirect", ":/oauthredirect", "1abc:/x", "sp ace:/x",
                            "com.example.apps.", "a_b:/x"}) {
        try {
            make_oauth_authorization_request(test_client(), {"openid"}, bad, "code", {});
            ADD_FAILURE() << "accepted " << bad;
        } catch (const oauth_error& e) {
            EXPECT_EQ(e.code(), oauth_error_code::invalid_redirect_uri) << bad;
        }
    }
}

TEST(OAuthRequest, RedirectAddressSplitsAndDecodes) {
    // %2B stays a plus while a bare plus becomes a blank, a name without "=" has an empty value,
    // and the fragment belongs to no parameter. The scheme is put in lower case, so it can be
    // compared directly.
    auto parsed = parse_redirect_address(
        "Com.Example.Apps.1-a:/"
        "oauthredirect?state=a%2Bb&code=4%2F0A+x&empty&scope=openid%20p#frag");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->scheme, "com.example.apps.1-a");
    EXPECT_EQ(parsed->rest, "/oauthredirect");
    // parameter() returns a null pointer for an absent name, so presence is checked before the
    // value is read.
    ASSERT_NE(parsed->parameter("state"), nullptr);
    EXPECT_EQ(*parsed->parameter("state"), "a+b");
    EXPECT_EQ(*parsed->parameter("code"), "4/0A x");
    EXPECT_EQ(*parsed->parameter("empty"), "");
    EXPECT_EQ(*parsed->parameter("scope"), "openid p");
    EXPECT_EQ(parsed->parameter("frag"), nullptr);
    // Escapes that are not two hex digits, or are cut short, stay in the text as they are and
    // raise no error.
    EXPECT_EQ(percent_decode("%zz%4", false), "%zz%4");
}

TEST(OAuthRequest, CancelCodesKeepTheirValues) {
    // The numbers are compared as plain integers elsewhere, so reordering the enum must not shift
    // them.
    EXPECT_EQ(static_cast<int>(oauth_error_code::user_canceled_authorization_flow), -3);
    EXPECT_EQ(static_cast<int>(oauth_error_code::program_canceled_authorization_flow), -4);
    EXPECT_EQ(to_string(oauth_error_code::user_canceled_authorization_flow),
              "user_canceled_authorization_flow");
}
