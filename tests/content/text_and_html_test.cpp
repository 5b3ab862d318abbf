#include <gtest/gtest.h>

#include "Core/utilities/file_name.h"
#include "content/mail_text.h"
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

// The plain-text alternative of a sent message: what the editor writes as
// blocks and breaks reads as lines.
TEST(HtmlDocument, TextLinesKeepTheLinesOfBlocksAndBreaks) {
    const struct {
        const char *html, *text;
    } cases[] = {
        // The editor's lines, an empty line among them.
        {"<div>First line</div><div><br></div><div>Third  line</div>", "First line\n\nThird line"},
        {"Hello<br>there<br><br>friend", "Hello\nthere\n\nfriend"},
        // A break that ends a block adds no line of its own.
        {"<div>one<br></div><div>two</div>", "one\ntwo"},
        // Paragraphs and headings stand apart by one empty line.
        {"<h1>Title</h1><p>One\n  paragraph.</p><p>Another.</p>",
         "Title\n\nOne paragraph.\n\nAnother."},
        // A reply: the typed text, then the quote with its own lines.
        {"<div>Thanks!</div><div class=\"gmail_quote\">On Monday Bob wrote:<blockquote>"
         "<div>Line A</div><div>Line B</div></blockquote></div>",
         "Thanks!\nOn Monday Bob wrote:\n\nLine A\nLine B"},
        {"<ul><li>apples</li><li>pears</li></ul>", "apples\npears"},
        {"<table><tr><td>a</td></tr><tr><td>b</td></tr></table>", "a\nb"},
        // Inline elements stay on their line; blanks at line edges go.
        {"<div>  <b>bold</b> and <i>italic</i>  </div>", "bold and italic"},
        {"<pre>keep   this\n  indented</pre>", "keep   this\n  indented"},
        {"<style>p{}</style><script>alert(1)</script><p>seen</p>", "seen"},
        {"<div><p> </p></div>", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(html::document::parse(c.html).text_lines(), c.text) << c.html;

    // Nesting deeper than the stack would bear is cut by the parser.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<div><span>";
    EXPECT_NO_THROW(html::document::parse(deep + "x").text_lines());
}

TEST(MailText, EncodedWordsAreJoinedBeforeTheirCharsetIsRead) {
    const struct {
        const char *value, *text;
    } cases[] = {
        // A character split between two B-words, each padded on its own.
        {"=?utf-8?b?ww==?= =?utf-8?b?nGJlcg==?=",
         "\xC3\x9C"
         "ber"},
        {"=?UTF-8?B?5pel?=\r\n =?utf-8?B?5pys6Kqe?=", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"=?utf-8?q?=C3?= =?utf-8?q?=9Cber?=",
         "\xC3\x9C"
         "ber"},
        // Shift_JIS split in the middle of a two-byte character.
        {"=?shift_jis?b?kw==?= =?shift_jis?b?+pZ7?=", "\xE6\x97\xA5\xE6\x9C\xAC"},
        // Words of two charsets, and text between words, stay apart.
        {"=?iso-8859-1?q?caf=E9?= =?utf-8?q?_ok?=", "caf\xC3\xA9 ok"},
        {"Re: =?utf-8?q?a?= b =?utf-8?q?c?=", "Re: a b c"},
        {"=?x-sjis?b?k/qWew==?=", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"=?utf-8*en?q?lang?=", "lang"},
        {"no words", "no words"},
        {"=?broken", "=?broken"},
        {"=?utf-8?x?unknown?=", "=?utf-8?x?unknown?="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mail_text::decode_header_text(c.value), c.text) << c.value;
}

// An attachment name holding controls, a NUL among them, keeps everything
// around them once its name is cleaned for showing and sending.
TEST(MailText, AParameterHoldingControlsIsReadWhole) {
    using namespace std::string_literals;
    const struct {
        const char* label;
        std::string header;
    } cases[] = {
        {"quoted", "attachment; filename=\"h24-raw\0tail.txt\"; size=9"s},
        {"unquoted", "attachment; filename=h24-raw\0tail.txt"s},
        {"other controls", "attachment; filename=\"h24-raw\x01\x1b\x7ftail.txt\""s},
        {"encoded word", "attachment; filename=\"=?utf-8?q?h24-raw=00tail.txt?=\""s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_display_name(mail_text::header_parameter(c.header, "filename")),
                  "h24-rawtail.txt")
            << c.label;
}

TEST(MailText, CharsetNamesGoThroughTheAliasTable) {
    const std::string nihongo_sjis = "\x93\xFA\x96\x7B\x8C\xEA";
    const std::string nihongo = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
    for (const char* name :
         {"Shift_JIS", "x-sjis", "shift-jis", "cp932", "windows-31j", "MS_Kanji"})
        EXPECT_EQ(mail_text::to_utf8(nihongo_sjis, name), nihongo) << name;
    EXPECT_EQ(mail_text::to_utf8("\x8E", "x-mac-roman"), "\xC3\xA9");
    EXPECT_FALSE(mail_text::converter_name("x-sjis").empty());
    // Names that are no charset are never looked up; the text still reads.
    EXPECT_TRUE(mail_text::converter_name("../../etc/x").empty());
    EXPECT_TRUE(mail_text::converter_name("no-such-charset").empty());
    EXPECT_EQ(mail_text::to_utf8("caf\xE9", "no-such-charset"), "caf\xC3\xA9");
}

TEST(MailText, TheHtmlMetaCharsetServesWhenTheHeaderHasNone) {
    const std::string sjis = "\x93\xFA\x96\x7B";
    const std::string nihon = "\xE6\x97\xA5\xE6\x9C\xAC";
    const struct {
        std::string html;
        const char* charset;
    } cases[] = {
        {"<meta charset=\"Shift_JIS\">", "shift_jis"},
        {"<META CHARSET=shift_jis>", "shift_jis"},
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=x-sjis\">", "x-sjis"},
        {"<meta content='text/html;charset=koi8-r' http-equiv='content-type'/>", "koi8-r"},
        {"<meta name=viewport content=\"width=device-width\">", ""},
        {"<p>charset=koi8-r</p>", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mail_text::html_meta_charset("<html><head>" + c.html + "</head>"), c.charset)
            << c.html;
    const std::string page = "<meta charset=shift_jis><p>" + sjis + "</p>";
    EXPECT_NE(mail_text::body_to_utf8(page, "", true).find(nihon), std::string::npos);
    // The MIME header's charset wins; plain text has no meta.
    EXPECT_EQ(mail_text::body_to_utf8(page, "iso-8859-1", true).find(nihon), std::string::npos);
    EXPECT_EQ(mail_text::body_to_utf8(page, "", false).find(nihon), std::string::npos);
}

// A byte-order mark tells the encoding of a body that declares none (and of
// one that declares another), before any guess; the mark is not text.
TEST(MailText, AByteOrderMarkNamesTheBodysEncoding) {
    const std::string gruss = "Gr\xC3\xBC\xC3\x9F <b>e</b> \xF0\x9F\x98\x80";
    const std::string utf16le(
        "\xFF\xFEG\0r\0\xFC\0\xDF\0 \0<\0b\0>\0e\0<\0/\0b\0>\0 \0"
        "\x3D\xD8\x00\xDE",
        34);
    const std::string utf16be(
        "\xFE\xFF\0G\0r\0\xFC\0\xDF\0 \0<\0b\0>\0e\0<\0/\0b\0>\0 "
        "\xD8\x3D\xDE\x00",
        34);
    const struct {
        const char* label;
        std::string bytes;
        const char* declared;
        std::string text;
    } cases[] = {
        {"UTF-16 LE", utf16le, "", gruss},
        {"UTF-16 BE", utf16be, "", gruss},
        {"UTF-16 LE against the declared charset", utf16le, "iso-8859-1", gruss},
        {"UTF-8", "\xEF\xBB\xBF" + gruss, "", gruss},
        {"UTF-16 LE, a lone surrogate, NUL and an odd last byte",
         std::string("\xFF\xFE"
                     "a\0\x3D\xD8"
                     "b\0\0\0\x41",
                     11),
         "",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        for (const bool html : {false, true})
            EXPECT_EQ(mail_text::body_to_utf8(c.bytes, c.declared, html), c.text) << c.label;
}

// UTF-16 declared without a byte order and without a mark is big-endian,
// unless its bytes plainly are little-endian.
TEST(MailText, UnmarkedUtf16IsBigEndianUnlessItPlainlyIsNot) {
    const std::string text = "Gr\xC3\xBC\xC3\x9F <b>e</b> \xE2\x82\xAC";
    const std::string big("\0G\0r\0\xFC\0\xDF\0 \0<\0b\0>\0e\0<\0/\0b\0>\0 \x20\xAC", 30);
    const std::string little("G\0r\0\xFC\0\xDF\0 \0<\0b\0>\0e\0<\0/\0b\0>\0 \0\xAC\x20", 30);
    // Two letters whose bytes hold no NUL at all.
    const std::string nihon_big("\x65\xE5\x67\x2C", 4);
    const struct {
        const char* label;
        std::string bytes;
        const char* declared;
        std::string text;
    } cases[] = {
        {"big-endian", big, "utf-16", text},
        {"big-endian, another name", big, "UCS-2", text},
        {"little-endian", little, "UTF-16", text},
        {"no NUL at all", nihon_big, "utf-16", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"the order declared", little, "utf-16le", text},
    };
    for (const auto& c : cases)
        for (const bool html : {false, true})
            EXPECT_EQ(mail_text::body_to_utf8(c.bytes, c.declared, html), c.text) << c.label;
}

TEST(MailText, AdjacentWordsAreJoinedForParsersThatReadWordByWord) {
    EXPECT_EQ(mail_text::join_encoded_words("=?utf-8?b?ww==?=\r\n =?UTF-8?q?=9Cber?= <a@x.org>"),
              "=?utf-8?b?w5xiZXI=?= <a@x.org>");
    EXPECT_EQ(mail_text::join_encoded_words("=?utf-8?q?a?= =?iso-8859-1?q?b?=, c@x.org"),
              "=?utf-8?b?YQ==?= =?iso-8859-1?b?Yg==?=, c@x.org");
    EXPECT_EQ(mail_text::join_encoded_words("plain <p@x.org>"), "plain <p@x.org>");
}
