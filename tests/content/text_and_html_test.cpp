#include <gtest/gtest.h>

#include "platform/html/html_document.h"
#include "platform/text/legacy_encoding.h"
#include "platform/text/rtf_text.h"

using namespace platform;

TEST(RtfText, PlainTextOfDocuments) {
    const struct {
        const char *rtf, *text;
    } cases[] = {
        {"{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0;}Hello\\par World}",
         "Hello\nWorld"},
        {"{\\rtf1 a\\tab b\\line c\\~d\\{e\\}f\\\\}",
         "a\tb\nc\xC2\xA0"
         "d{e}f\\"},
        {"{\\rtf1 {\\*\\htmltag <p>}visible{\\*\\unknown skip}}", "visible"},
        {"{\\rtf1\\uc1 \\u8364?\\u-10179?\\u-8704? x}", "\xE2\x82\xAC\xF0\x9F\x98\x80 x"},
        {"{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8}", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \"x\"}{\\fldrslt link}}}", "link"},
        {"{\\rtf1 unterminated {{{", "unterminated "},
    };
    for (auto& c : cases) EXPECT_EQ(text::rtf_to_plain_text(c.rtf), c.text) << c.rtf;
    EXPECT_FALSE(text::rtf_to_plain_text("plain text"));
}

TEST(LegacyEncoding, Decoders) {
    EXPECT_EQ(text::windows1252_to_utf8("\x80\x93\xE9\x81"),
              "\xE2\x82\xAC\xE2\x80\x9C\xC3\xA9\xC2\x81");
    EXPECT_EQ(text::latin1_to_utf8("\x80\xE9"), "\xC2\x80\xC3\xA9");
    EXPECT_EQ(
        text::sanitize_utf8("ok\xC3\xA9\xC3\x28\xED\xA0\x80\xC0\xAF"),
        "ok\xC3\xA9\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(HtmlDocument, ImagesTextAndSerialisation) {
    auto doc = html::document::parse(
        "<html><head><title>t</title><style>p{}</style></head><body><p>Hello <b>big</b>"
        "\n world</p><script>alert(1)</script><img src=a.png><img src=b.png></body></html>");
    EXPECT_EQ(doc.text_content(), "Hello big world");
    auto images = doc.elements("img");
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].attribute("src"), "a.png");
    images[0].set_attribute("src", "cid:x");
    images[1].remove();
    std::string out = doc.serialize();
    EXPECT_NE(out.find("cid:x"), std::string::npos);
    EXPECT_EQ(out.find("b.png"), std::string::npos);

    // Nesting as deep as mail programs write keeps its text; hostile depths
    // are cut by the parser and never overflow the stack.
    std::string nested, deep;
    for (int i = 0; i < 200; ++i) nested += "<div>";
    EXPECT_EQ(html::document::parse(nested + "bottom").text_content(), "bottom");
    for (int i = 0; i < 100000; ++i) deep += "<div><span>";
    EXPECT_NO_THROW(html::document::parse(deep + "x").serialize());
}
