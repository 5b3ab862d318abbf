// Message blocks, bodies and attachment links: placeholders filled in one
// pass, header fields, quote splitting, inline images pointed at their
// copies beside the page, and attachment entries.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "Core/utilities/file_name.h"
#include "content/html_render_utility.h"
#include "content/thread_page_operation.h"
#include "tests/content/render_fixture.h"

namespace kova_test {
namespace {

namespace fs = std::filesystem;

TEST(PlaceholderTest, OnePassOverTheTemplate) {
    struct Case {
        const char* name;
        const char* text;
        placeholder_values values;
        const char* expected;
    } cases[] = {
        {"every occurrence", "#A#-#A#", {{"#A#", "x"}}, "x-x"},
        {"unfilled stays", "#A# #B#", {{"#A#", "x"}}, "x #B#"},
        {"a value is never scanned again",
         "#TITLEX#|#MESSAGE_CONTENTX#",
         {{"#TITLEX#", "#MESSAGE_CONTENTX#"}, {"#MESSAGE_CONTENTX#", "body"}},
         "#MESSAGE_CONTENTX#|body"},
        {"a later value holding an earlier placeholder",
         "#B#",
         {{"#A#", "x"}, {"#B#", "#A#"}},
         "#A#"},
        {"literal asset names",
         "<img src=\"../Assets/icons8-star.svg\">",
         {{"icons8-star.svg", "icons8-star-selected.svg"}},
         "<img src=\"../Assets/icons8-star-selected.svg\">"},
        {"adjacent and at the ends", "#A##A#", {{"#A#", ""}}, ""},
        {"lone marks", "# #A", {{"#A#", "x"}}, "# #A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fill_placeholders(c.text, c.values), c.expected) << c.name;
}

class MessageBlockTest : public RenderTest {};

TEST_F(MessageBlockTest, HeaderFieldsAreEscapedAndNeverRescanned) {
    write([&](transaction& tx) {
        auto m = message(tx, "t1", 0, "<b>#MESSAGE_CONTENTX# & #SNIPPETX#</b>", "<p>Hello</p>");
        m->set_snippet("#MESSAGE_CONTENTX# <i>x</i>");
        m->set_starred(1);
        m->add_cc(address(tx, "Carol", "carol@example.org"));
        const auto block = with_mail_bodies(
            VKOHtmlRenderUtility::render_message(*m, render_, true, false, true, 0), render_);
        const auto values = VKOHtmlRenderUtility::message_header_values(m.get(), false, false);
        auto value = [&](const std::string& key) {
            for (auto& [k, v] : values)
                if (k == key) return v;
            return std::string("<missing>");
        };
        EXPECT_EQ(value("#TITLEX#"), "&lt;b&gt;#MESSAGE_CONTENTX# &amp; #SNIPPETX#&lt;/b&gt;");
        EXPECT_EQ(value("#SNIPPETX#"), "#MESSAGE_CONTENTX# &lt;i&gt;x&lt;/i&gt;");
        EXPECT_EQ(value("#STARRED_OPACITY#"), "opacity: 1");
        EXPECT_EQ(value("#CCX_HEADER_STYLE#"), "");
        EXPECT_EQ(value("#MESSAGEGUID#").find('-'), std::string::npos);
        // The snippet shows as written; the body went in exactly once.
        EXPECT_NE(block.find("#MESSAGE_CONTENTX# &lt;i&gt;x&lt;/i&gt;"), std::string::npos);
        EXPECT_EQ(block.find("<i>"), std::string::npos);
        EXPECT_NE(block.find("Hello"), std::string::npos);
        EXPECT_EQ(block.find("Hello"), block.rfind("Hello"));

        // The same in the thread's table: a subject spelling the page's own
        // placeholders stays text.
        m->set_subject("#TABLE_CONTENTX_END# #COUNT_MESSAGES# #LABELSX#");
        const auto table = VKOThreadMacWebDetailDataOperation::thread_table_html(
            "", false, "TAIL", {m}, *m->thread(), nullptr);
        EXPECT_NE(table.find("#TABLE_CONTENTX_END# #COUNT_MESSAGES# #LABELSX#"), std::string::npos);
        EXPECT_EQ(table.find("TAIL"), table.rfind("TAIL"));
        EXPECT_NE(block.find("icons8-star-selected.svg"), std::string::npos);
        EXPECT_NE(block.find("data-visible=\"true\""), std::string::npos);
        EXPECT_NE(block.find("data-hide-images=\"true\""), std::string::npos);
        // Cc in the long block shows names only; sender and To carry the mail.
        EXPECT_NE(block.find(">Carol<"), std::string::npos);
        EXPECT_NE(block.find("Ann Lee &lt;ann@example.org&gt;"), std::string::npos);
        EXPECT_NE(block.find("Bob &lt;bob@example.org&gt;"), std::string::npos);
    });
}

TEST_F(MessageBlockTest, AMessageWithoutFieldsStillMakesABlock) {
    write([&](transaction& tx) {
        auto m = tx.insert<VKOMessage>();
        m->set_account(account(tx));
        const auto html = VKOHtmlRenderUtility::message_header_html(
            m.get(),
            "[#FROMX#|#TOX_HEADER#|#CCX#|#CCX_HEADER_STYLE#|#TITLEX#|#DATEX#|"
            "#SNIPPETX#|#STARRED_OPACITY#|#ATTACHMENTSCOUNTX#|#CAN_TOGGLE#]",
            false, true);
        EXPECT_EQ(html, "[|||display:none;||||opacity: 0.2|0|1]");
        const auto table = VKOHtmlRenderUtility::message_header_html(
            m.get(),
            "#MESSAGEGUID# #STARRED_OPACITY# #ATTACHMENTSCOUNTX# #CAN_TOGGLE# icons8-star.svg",
            true, true);
        EXPECT_EQ(
            table,
            "#MESSAGEGUID# #STARRED_OPACITY# #ATTACHMENTSCOUNTX# #CAN_TOGGLE# icons8-star.svg");
        EXPECT_THROW(VKOHtmlRenderUtility::message_header_html(nullptr, "", false, false),
                     VKOError);
    });
}

TEST_F(MessageBlockTest, AddressForms) {
    write([&](transaction& tx) {
        struct Case {
            std::optional<std::string> name, mail;
            const char* short_form;
            const char* long_form;
        } cases[] = {
            {"Ann", "ann@example.org", "Ann", "Ann &lt;ann@example.org&gt;"},
            {"   ", "ann@example.org", "ann@example.org", "&lt;ann@example.org&gt;"},
            {std::nullopt, "ann@example.org", "ann@example.org", "&lt;ann@example.org&gt;"},
            {std::nullopt, std::nullopt, "Unknown", ""},
            {"<script>x</script>", std::nullopt, "&lt;script&gt;x&lt;/script&gt;",
             "&lt;script&gt;x&lt;/script&gt;"},
        };
        for (const auto& c : cases) {
            auto a = address(tx, c.name, c.mail);
            EXPECT_EQ(VKOHtmlRenderUtility::addresses_html({a}, "#ADDRESS#", true), c.short_form);
            EXPECT_EQ(VKOHtmlRenderUtility::addresses_html({a}, "#ADDRESS#", false), c.long_form);
            EXPECT_EQ(VKOHtmlRenderUtility::addresses_html({a}, "#ADDRESSGUID#", true),
                      a->zguid().value_or(""));
        }
        EXPECT_EQ(VKOHtmlRenderUtility::addresses_html({}, "#ADDRESS#", true), "");
    });
}

// The selectors of the style rules of a style sheet, @media blocks opened.
std::vector<std::string> rule_selectors(const std::string& css) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < css.size()) {
        const auto open = css.find('{', at);
        if (open == std::string::npos) break;
        const std::string head = css.substr(at, open - at);
        if (head.starts_with("@")) {
            at = open + 1;
            continue;
        }
        for (std::size_t from = 0; from <= head.size();) {
            const auto comma = std::min(head.find(',', from), head.size());
            out.push_back(head.substr(head.find_first_not_of(' ', from), comma - from));
            from = comma + 1;
        }
        at = css.find('}', open) + 1;
        while (at < css.size() && css[at] == '}') ++at;
    }
    return out;
}

class MailBoxTest : public RenderTest {};

// Each message's style rules reach into its own box only: a stranger's
// reply in a bank's thread cannot hide or rewrite the bank's message, on the
// thread page, in the message window or on the print page.
TEST_F(MailBoxTest, EachMessagesStylesStayInItsOwnBox) {
    write([&](transaction& tx) {
        // Style elements in the body: the head goes with its own.
        auto hostile = message(tx, "t1", 0, "stranger",
                               "<p>hello</p><style>p { display: none } body p, html > body div {"
                               " color: red } :root .x, * { visibility: hidden } @media screen {"
                               " div p::after { content: 'XX99 EVIL' } }</style>");
        auto bank = message(tx, "t1", 1, "bank",
                            "<p>Pay to IBAN FR76 GENUINE</p><style>p { color: navy }</style>");
        for (const bool split : {false, true}) {
            std::vector<std::string> scopes;
            for (const auto& m : {hostile, bank}) {
                const auto body = with_mail_bodies(
                    VKOHtmlRenderUtility::message_body_html(*m, render_, false, split).html,
                    render_);
                const auto doc = platform::html::document::parse(body);
                const auto roots =
                    doc.select(std::string(".") + VKOHtmlRenderUtility::mail_root_class);
                ASSERT_EQ(roots.size(), 1u) << body;
                std::istringstream classes(roots.front().attribute("class").value_or(""));
                std::vector<std::string> own;
                for (std::string c; classes >> c;)
                    if (c != VKOHtmlRenderUtility::mail_root_class) own.push_back(c);
                ASSERT_EQ(own.size(), 1u) << body;
                scopes.push_back(own.front());
                const auto sheets = doc.elements("style");
                ASSERT_FALSE(sheets.empty()) << body;
                for (const auto& sheet : sheets) {
                    const auto selectors =
                        rule_selectors(sheet.outer_html().substr(sheet.outer_html().find('>') + 1));
                    EXPECT_FALSE(selectors.empty());
                    for (const auto& selector : selectors)
                        EXPECT_TRUE(selector == "." + own.front() ||
                                    selector.starts_with("." + own.front() + " "))
                            << selector;
                }
            }
            EXPECT_NE(scopes[0], scopes[1]);
        }
    });
}

// Two mails of one page that use the same names keep them apart: an image
// map or an in-page link of one never reaches a name of the other.
TEST_F(MailBoxTest, EachMessagesLinksAndImageMapsReachOnlyItsOwnNames) {
    const std::string html =
        "<p><a name=top id=top>top</a><img src=\"cid:x\" usemap=\"#m\"></p>"
        "<map name=m><area href=\"https://example.org/\"></map><a href=\"#top\">up</a>";
    write([&](transaction& tx) {
        auto first = message(tx, "t2", 0, "first", html);
        auto second = message(tx, "t2", 1, "second", html);
        std::vector<std::set<std::string>> names;
        for (const auto& m : {first, second}) {
            const auto body = with_mail_bodies(
                VKOHtmlRenderUtility::message_body_html(*m, render_, false, false).html, render_);
            const auto doc = platform::html::document::parse(body);
            std::set<std::string> own;
            for (const auto& e : doc.all_elements())
                for (const char* attribute : {"id", "name"})
                    if (auto value = e.attribute(attribute)) own.insert(*value);
            std::vector<std::string> targets;
            for (const auto& e : doc.select("img[usemap]"))
                targets.push_back(*e.attribute("usemap"));
            for (const auto& e : doc.select("a[href]")) targets.push_back(*e.attribute("href"));
            ASSERT_EQ(targets.size(), 2u) << body;
            for (const auto& target : targets)
                EXPECT_TRUE(target.starts_with("#mail-") && own.contains(target.substr(1)))
                    << target << "\n"
                    << body;
            names.push_back(own);
        }
        for (const auto& name : names[0]) EXPECT_FALSE(names[1].contains(name)) << name;
    });
}

TEST(BodyTest, TextBodiesShowTheirMarkupAsText) {
    const auto html = VKOHtmlRenderUtility::plain_text_to_html("a & b < c\r\nnext");
    EXPECT_NE(html.find("a &amp; b &lt; c\nnext"), std::string::npos);
    EXPECT_NE(html.find("<html>"), std::string::npos);
}

TEST(BodyTest, QuotesAndSignaturesSplitInSelectorOrder) {
    const std::string html =
        "<html><head><style>p{color:red}</style></head><body><p>new</p><script>x()</script>"
        "<div class=gmail_quote>old<blockquote type=cite>older</blockquote></div>"
        "<div class=gmail_quote>second</div><div class=gmail_signature>sig</div></body></html>";
    auto [kept, found] = VKOHtmlRenderUtility::split_quote_html(html, true, false, "box");
    EXPECT_TRUE(found);
    EXPECT_EQ(kept, "<p>new</p><div class=\"mail-box-gmail_quote\">second</div>");
    auto [only, only_found] = VKOHtmlRenderUtility::split_quote_html(html, false, true, "box");
    EXPECT_TRUE(only_found);
    EXPECT_EQ(only,
              "<div class=\"mail-box-gmail_signature\">sig</div><div "
              "class=\"mail-box-gmail_quote\">old"
              "<blockquote type=\"cite\">older</blockquote></div>");
    auto [plain, none] = VKOHtmlRenderUtility::split_quote_html(html, false, false, "box");
    EXPECT_FALSE(none);
    EXPECT_EQ(plain.find("script"), std::string::npos);
    EXPECT_NE(plain.find("gmail_signature"), std::string::npos);
}

class AttachmentLinkTest : public RenderTest {};

TEST_F(AttachmentLinkTest, LinksRoundTripAndActOnlyForMessagesShown) {
    const std::string zguid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    const auto link = VKOHtmlRenderUtility::attachment_link(zguid);
    EXPECT_EQ(link, "kovaattachment://M0YyNTA0RTAtNEY4OS0xMUQzLTlBMEMtMDMwNUU4MkMzMzAx");
    EXPECT_EQ(VKOHtmlRenderUtility::attachment_zguid(link), zguid);
    EXPECT_EQ(VKOHtmlRenderUtility::attachment_zguid(link + "/"), zguid);
    EXPECT_EQ(VKOHtmlRenderUtility::attachment_zguid("https://example.org"), std::nullopt);
    write([&](transaction& tx) {
        auto shown = message(tx, "t1", 0, "a", "<p>a</p>", {{"a.pdf"}});
        auto other = message(tx, "t2", 0, "b", "<p>b</p>", {{"b.pdf"}});
        auto mine = VKOHtmlRenderUtility::attachment_link(*shown->attachments().front()->zguid());
        auto theirs = VKOHtmlRenderUtility::attachment_link(*other->attachments().front()->zguid());
        EXPECT_EQ(VKOHtmlRenderUtility::attachment_for_link(mine, {shown}),
                  shown->attachments().front());
        EXPECT_EQ(VKOHtmlRenderUtility::attachment_for_link(theirs, {shown}), nullptr);
    });
}

TEST_F(AttachmentLinkTest, InlineImagesPointAtTheirCopiesBesideThePage) {
    write([&](transaction& tx) {
        // Two messages with an inline image of the same name: each page
        // reference reaches its own copy.
        auto first = message(tx, "t1", 0, "a", "<p><img src=\"cid:img1@x\" alt=a></p>",
                             {{"photo #1.png", "img1@x", false, true, true, "FIRST"}});
        auto second = message(tx, "t1", 1, "b", "<p><img src='cid:photo #1.png'></p>",
                              {{"photo #1.png", std::nullopt, false, true, true, "SECOND"},
                               {"notes.txt", std::nullopt, false, true, false, "x", "text/plain"},
                               {"extra.png", std::nullopt, false, false}});
        for (auto& m : {first, second}) {
            const auto body = with_mail_bodies(
                VKOHtmlRenderUtility::message_body_html(*m, render_, false, false).html, render_);
            std::shared_ptr<VKOAttachment> a;
            for (auto& each : m->attachments())
                if (each->name() == "photo #1.png") a = each;
            ASSERT_TRUE(a);
            const auto id = std::regex_replace(*a->zguid(), std::regex("-"), "_");
            const auto doc = platform::html::document::parse(body);
            const auto linked = doc.select("#ATTACH_" + id);
            ASSERT_EQ(linked.size(), 1u) << body;
            EXPECT_EQ(linked.front().name(), "img");
            EXPECT_EQ(linked.front().attribute("src"), *a->zguid() + "/photo%20%231.png");
            EXPECT_EQ(read(render_ / *a->zguid() / "photo #1.png"),
                      m == first ? "FIRST" : "SECOND");
        }
        const auto body = with_mail_bodies(
            VKOHtmlRenderUtility::message_body_html(*second, render_, false, false).html, render_);
        // An unreferenced text part gets no entry; an image not downloaded yet
        // gets an entry showing the spinner.
        EXPECT_EQ(body.find("notes.txt"), std::string::npos);
        EXPECT_NE(body.find("extra.png"), std::string::npos);
        EXPECT_NE(body.find("../Assets/spinner.gif"), std::string::npos);
    });
}

TEST_F(AttachmentLinkTest, OnlyAnImageAddressIsLinkedAndOnlyThroughTheDocument) {
    struct Case {
        const char* name;
        const char* html;
        const char* linked;  // the element given the attachment's id, or none
        const char* attribute;
    } cases[] = {
        {"a reference closed by the other quote mark in a title",
         "<p title=\"cid:img1@x' data-action=vko_multi_select_trash q\">t</p>"
         "<img src=\"cid:img1@x\">",
         "img", "src"},
        {"only in a title", "<p title='cid:img1@x\" data-action=vko_reply q'>t</p>", nullptr,
         nullptr},
        {"single quotes in a cell's background",
         "<table><tr><td background='cid:img1@x'>c</td></tr></table>", "td", "background"},
        {"blanks, upper case and percent escapes", "<img src=\" CID:img1%40x \">", "img", "src"},
        {"by file name", "<img alt=x src=\"cid:pic.png\">", "img", "src"},
    };
    int n = 0;
    for (const auto& c : cases) {
        write([&](transaction& tx) {
            auto m = message(tx, "l" + std::to_string(++n), 0, "s", c.html,
                             {{"pic.png", "img1@x", false, true, true, "PNG"}});
            const auto body = with_mail_bodies(
                VKOHtmlRenderUtility::message_body_html(*m, render_, false, false).html, render_);
            const auto a = m->attachments().front();
            const auto id = std::regex_replace("ATTACH_" + *a->zguid(), std::regex("-"), "_");
            auto doc = platform::html::document::parse(body);
            EXPECT_TRUE(doc.select("[data-action]").empty()) << c.name << "\n" << body;
            const auto linked = doc.select("#" + id);
            if (!c.linked) {
                EXPECT_TRUE(linked.empty()) << c.name;
                // The image the body does not show gets an entry after it.
                EXPECT_EQ(doc.select("#ATTACHMENT_" + id.substr(7)).size(), 1u) << c.name;
                return;
            }
            ASSERT_EQ(linked.size(), 1u) << c.name << "\n" << body;
            EXPECT_EQ(linked.front().name(), c.linked) << c.name;
            EXPECT_EQ(linked.front().attribute(c.attribute),
                      VKOHtmlRenderUtility::render_copy_address(*a->zguid(), "pic.png"))
                << c.name;
        });
    }
}

TEST_F(AttachmentLinkTest, AttachmentEntriesAndPreviewCopies) {
    write([&](transaction& tx) {
        auto m = message(tx, "t1", 0, "a", "",
                         {{"../../evil.png"},
                          {"later.png", std::nullopt, true, false},
                          {"report.zip", std::nullopt, true, true, false},
                          {"", std::nullopt, true, true, false}});
        const auto body = with_mail_bodies(
            VKOHtmlRenderUtility::message_body_html(*m, render_, false, false).html, render_);
        const auto atts = m->attachments();
        auto zguid_of = [&](const std::string& name) {
            for (auto& a : atts)
                if (a->name() == name) return *a->zguid();
            return std::string();
        };
        // A name with separators is copied under its last component, inside
        // the page's folder, where its preview loads it from.
        EXPECT_TRUE(fs::exists(render_ / zguid_of("../../evil.png") / "evil.png"));
        EXPECT_NE(body.find(VKOHtmlRenderUtility::render_copy_address(zguid_of("../../evil.png"),
                                                                      "evil.png")),
                  std::string::npos);
        EXPECT_FALSE(fs::exists(render_.parent_path() / "evil.png"));
        EXPECT_NE(body.find(VKOHtmlRenderUtility::attachment_link(zguid_of("report.zip"))),
                  std::string::npos);
        EXPECT_NE(body.find("Unknow"), std::string::npos);
        EXPECT_NE(body.find("src=\"../Assets/spinner.gif\""), std::string::npos);
        EXPECT_FALSE(fs::exists(render_ / zguid_of("report.zip")));
    });
}

}  // namespace
}  // namespace kova_test
