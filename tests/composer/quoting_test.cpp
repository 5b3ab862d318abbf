/*
 * Renders the starting HTML of a composed message through VKODraftHtmlUtility and checks what
 * comes out for new messages, replies, forwards, edits and mailto drafts. The fixture's body()
 * fills a content bag inside one store write and returns the rendered string, which the tests
 * search for text that has to be there or has to be absent. Where quoting style or escapes could
 * differ, the output is parsed again and its elements or text are compared instead. Some tests
 * call rewrite_images and clean_html directly. A test that wants another sender name sets
 * from_name_ before it calls body().
 */
#include <gtest/gtest.h>

#include "composer/drafts/draft_html_utility.h"
#include "draft_world.h"
#include "platform/html/html_document.h"
#include "store/in_transaction.h"

namespace {

using kova_test::transaction;

class QuotingTest : public kova_test::DraftWorld {
  protected:
    // The signature is inserted, rendered and removed within one write, so a second call in the
    // same test does not meet the signature of the first. The received message is not removed: a
    // test that loops over types adds one per call.
    std::string body(composer_type type, std::optional<std::string> text,
                     std::optional<std::string> html, bool with_reply = true) {
        // Filled by reference from the block and returned after it, which relies on write() having
        // run the block by the time it returns.
        std::string out;
        write([&](transaction& tx) {
            auto a = in_transaction(tx, a_);
            a->set_useSignature(1);
            auto signature = tx.insert<VKOSignature>();
            signature->set_account(a);
            signature->set_signHtml("<b>Ann</b>");
            VKOComposerContentBag bag(a, nullptr);
            bag.composer_typex = type;
            // Both parameters are taken by value and moved on, so the block is good for one run; a
            // second run would find moved-from strings.
            bag.text = std::move(text);
            bag.html = std::move(html);
            if (with_reply) {
                auto m = received(tx, a, "x@out.test", {"a@kova.test"});
                // The name is set after the message is built, so from_name_ decides what the quote
                // header shows, whatever received() chose.
                m->from()->set_fullName(from_name_);
                bag.reply_message = m;
            }
            // Rendering has to come before the removal below, while the signature and the reply
            // message are live objects of this write.
            out = VKODraftHtmlUtility::render_content(bag);
            tx.remove(signature);
        });
        return out;
    }
    // BodyPerType expects this default in the "On ... wrote" line; MarkupInTheSendersNameStaysText
    // replaces it.
    std::string from_name_ = "Xavier";
};

TEST_F(QuotingTest, BodyPerType) {
    // The wrapper expected around the signHtml that body() stores. The break after it is not part
    // of the wrapper, so the expectations add it themselves.
    const std::string sig = "<div class=\"gmail_signature\"><b>Ann</b></div>";
    // These are whole-string comparisons, so a changed space fails them. new_ and url open with
    // two breaks and a space before the signature, custom and mail_to with a single break.
    EXPECT_EQ(body(composer_type::new_, {}, {}, false), "<br><br/> " + sig + "<br/>");
    EXPECT_EQ(body(composer_type::url, {}, {}, false), "<br><br/> " + sig + "<br/>");
    EXPECT_EQ(body(composer_type::custom, {}, {}, false), "<br>" + sig + "<br/>");
    // with_reply keeps its default here, so the bag does carry a reply message, and still only the
    // inner markup of the body comes back: the head with its title is dropped and no quote header
    // appears.
    EXPECT_EQ(body(composer_type::editor, {},
                   "<html><head><title>t</title></head><body><p>Me</p></body></html>"),
              "<p>Me</p>")
        << "no break, no wrapper, no signature";
    // Plain text becomes markup: "a < b\nc" turns into "a &lt; b<br>c", inside the container and
    // content divs that follow the signature.
    EXPECT_EQ(body(composer_type::mail_to, "a < b\nc", {}, false),
              "<br>" + sig +
                  "<br/><div class=\"kova_container_class\"><div class=\"kova_content_class\">a "
                  "&lt; b<br>c</div></div>");

    // The reply is checked in pieces because what stands between "On " and the sender's name is
    // not fixed by this test.
    auto reply = body(composer_type::reply, "line one\n<b>two</b>", {});
    EXPECT_TRUE(reply.starts_with("<br>" + sig + "<br/><br/><p class=\"kova_reply_on_div\">On "))
        << reply;
    EXPECT_NE(reply.find(", Xavier(<a href=\"mailto:x@out.test\">x@out.test</a>) wrote"),
              std::string::npos)
        << reply;
    EXPECT_NE(reply.find("<blockquote type=\"cite\" class=\"blockquote_class\">"),
              std::string::npos);
    EXPECT_NE(reply.find("line one<br>&lt;b&gt;two&lt;/b&gt;"), std::string::npos)
        << "plain text is escaped with its line breaks";
    for (auto type : {composer_type::reply_all, composer_type::forward})
        EXPECT_NE(body(type, {}, "<p>x</p>").find("kova_reply_on_div"), std::string::npos);
}

// The quote's container carries the look the sender gave the whole mail on
// its body, and only values that are a colour, a font name or a size.
TEST_F(QuotingTest, TheQuoteKeepsTheSendersBodyLookAndNothingElse) {
    // container is the opening tag that has to follow the blockquote directly, with its style, if
    // there is one, written out in full.
    struct row {
        std::string name;
        std::string body_tag;
        std::string container;
    };
    // Values come out in lower case and as one style: #FFEEDD and Navy move there from the
    // attributes. In the row with both sources the style's background replaces bgcolor=white, and
    // margin is not carried over. A refused value does not take its neighbours along: with both
    // remote grounds gone, color: red stays. The open quote in the last row is different, as it
    // swallows the color after it and leaves a bare div.
    const std::vector<row> rows{
        {"no body", "", "<div>"},
        {"plain body", "<body>", "<div>"},
        {"presentational colours", "<BODY bgcolor=\"#FFEEDD\" text=Navy>",
         "<div style=\"background-color: #ffeedd; color: navy\">"},
        {"style wins over attributes",
         "<body bgcolor=white style=\"background: rgb(1, 2, 3); color:#123; font-family: "
         "'Trebuchet MS', Georgia, serif; font-size: 13px; margin: 40px\">",
         "<div style=\"background-color: rgb(1, 2, 3); color: #123; font-family: &#39;trebuchet "
         "ms&#39;, georgia, serif; font-size: 13px\">"},
        {"a remote ground never loads",
         "<body style=\"background: url(http://evil.test/x.png); background-color: "
         "url(http://evil.test/y); color: red\" background=\"http://evil.test/z.png\">",
         "<div style=\"color: red\">"},
        {"no way out of the attribute or into script",
         "<body style='color: red\" onload=\"steal()'; font-family: x\\\"y; font-size: "
         "expression(steal())' text=\"javascript:steal()\" bgcolor=\"#fff&quot; onload=x\" "
         "onload=\"steal()\">",
         "<div>"},
        {"unbalanced quotes and escapes in a font name",
         "<body style=\"font-family: 'Arial; color: blue\">", "<div>"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // An empty body_tag leaves the mail without a body element of its own, and the parser
        // supplies one, as HTML prescribes.
        const auto out =
            body(composer_type::reply, {}, "<html><head></head>" + r.body_tag + "<p>Hi</p></html>");
        const std::string opening = "<blockquote type=\"cite\" class=\"blockquote_class\">";
        const auto at = out.find(opening);
        // Stops here because npos plus the length of the tag would wrap round and make the next
        // check compare an unrelated place.
        ASSERT_NE(at, std::string::npos) << out;
        // Comparing exactly as many characters as the container has also pins the bare case:
        // "<div>" does not match "<div style=", because the fifth character differs.
        EXPECT_EQ(out.substr(at + opening.size(), r.container.size()), r.container) << out;
        // The whole output is searched, not just the container, so a dropped value may not turn up
        // elsewhere either.
        EXPECT_EQ(out.find("steal"), std::string::npos) << out;
        EXPECT_EQ(out.find("evil.test"), std::string::npos) << out;
        EXPECT_NE(out.find("<p>Hi</p>"), std::string::npos) << out;
    }
}

// The search for "Hi" at the end matters as much as the forbidden strings: without it an empty
// result would pass.
TEST_F(QuotingTest, HostileCorpusLeavesNothingThatRuns) {
    const std::string corpus =
        "<html><head><base href=\"http://evil.test/\"><meta http-equiv=\"refresh\" "
        "content=\"0;url=http://evil.test\"><script>steal()</script></head>"
        "<body onload=\"steal()\"><p onclick=\"steal()\">Hi</p>"
        "<a href=\"javascript:steal()\">link</a><a href=\"JaVaScRiPt:steal()\">caps</a>"
        "<svg><script>steal()</script></svg><iframe src=\"http://evil.test\"></iframe>"
        "<frameset><frame src=\"x\"></frameset><object data=\"x\"></object>"
        "<div style=\"background:url(javascript:steal())\">css</div>"
        "<style>p{background:url('javascript:steal()')}</style>"
        "<img src=x onerror=steal()><form action=\"http://evil.test\"><input></form>"
        "<embed src=\"x\"></body></html>";
    // editor belongs in the list because it returns the mail without quote or signature, unlike
    // the other two.
    for (auto type : {composer_type::reply, composer_type::forward, composer_type::editor}) {
        auto out = body(type, {}, corpus);
        std::string lower = out;
        // The forbidden strings are in lower case, so a link such as "JaVaScRiPt:" is found only
        // in a lowered copy. The unchanged output is kept for the failure message.
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // "<frame" also matches "<frameset", and "steal()" catches a script whose tag was removed
        // but whose content was left behind as text.
        for (const char* bad : {"<script", "steal()", "javascript:", "onload", "onclick", "onerror",
                                "<svg", "<iframe", "<frame", "<object", "<embed", "<base", "<meta",
                                "refresh", "<form", "<input"})
            EXPECT_EQ(lower.find(bad), std::string::npos) << bad << " in " << out;
        EXPECT_NE(out.find("Hi"), std::string::npos);
    }
}

TEST_F(QuotingTest, MarkupInTheSendersNameStaysText) {
    from_name_ = "<img src=x onerror=alert(1)>\"Mallory\"";
    auto out = body(composer_type::reply, "hi", {});
    EXPECT_EQ(out.find("<img"), std::string::npos) << out;
    // The bracket right after the escaped name is the one that opens the address link, which shows
    // that the name was found in the header line. The word onerror may remain, since it is now
    // plain text.
    EXPECT_NE(out.find("&lt;img src=x onerror=alert(1)&gt;&quot;Mallory&quot;("), std::string::npos)
        << out;
}

std::vector<std::string> image_sources(const std::string& html) {
    const auto document = platform::html::document::parse(html);
    std::vector<std::string> sources;
    for (auto& image : document.elements("img"))
        sources.push_back(image.attribute("src").value_or("<none>"));
    return sources;
}

std::string text_of(const std::string& html) {
    return platform::html::document::parse(html).text_content();
}

// Each image's source is normalised where it stands; the same characters
// elsewhere in the mail (its text, other attributes, other images) are not.
TEST_F(QuotingTest, ImageSourcesChangeOnlyInTheirOwnAttribute) {
    // Forty identical tags: only its position tells one image from the next, so a rewrite that
    // looked for the tag's text could change the wrong one.
    std::string many;
    for (int i = 0; i < 40; ++i) many += "<img src=x>";
    struct row {
        std::string html;
        std::vector<std::string> sources;
    };
    // The sources listed are those after the rewrite: the quotes inside '"cid:ab"' and the spaces
    // around " y.png " are gone. An alt that reads "src=x" does not give its image a source.
    const std::vector<row> rows{
        {"<p>An example text</p><img src=x>", {"x"}},
        {"<p><img src=cid:abc alt=x><img src=\"ok.png\"></p>cid:abc", {"cid:abc", "ok.png"}},
        {"<p>src=x and x</p><IMG SRC = x ALT=\"src=x\">", {"x"}},
        {"<img src='\"cid:ab\"'><img src=\" y.png \">", {"cid:ab", "y.png"}},
        {"<img alt=\"src=x\"><p>x</p>", {"<none>"}},
        {many, std::vector<std::string>(40, "x")},
    };
    for (const auto& r : rows) {
        auto render = VKODraftHtmlUtility::rewrite_images({}, r.html);
        EXPECT_TRUE(render.is_html);
        EXPECT_EQ(image_sources(render.content), r.sources) << r.html;
        EXPECT_EQ(text_of(render.content), text_of(r.html)) << r.html;
        // The cleaner gets the received mail here, not the rewritten one, and only its text is
        // compared.
        auto quoted = VKODraftHtmlUtility::clean_html({}, r.html, true);
        EXPECT_EQ(text_of(quoted), text_of(r.html)) << quoted;
    }
    EXPECT_NE(text_of(body(composer_type::reply, {}, rows[0].html)).find("An example text"),
              std::string::npos);
}

// A box of the quoted mail placed out of its flow would lie over what the
// user types, and would go out with the reply.
TEST_F(QuotingTest, QuotedBoxesStayInTheirFlow) {
    // Three ways to place a box: out of the flow inline, relative inline, and fixed through a
    // style sheet rule.
    const std::string mail =
        "<div style=\"position:absolute; top:0; left:0; width:900px; z-index:99\">cover</div>"
        "<div style=\"position: relative; left: 2px\">kept</div>"
        "<body><style>.c { position: fixed; inset: 0 }</style><p class=\"c\">p</p></body>";
    for (auto type : {composer_type::reply, composer_type::forward, composer_type::editor,
                      composer_type::mail_to}) {
        auto out = body(type, {}, mail);
        // These are searched as bare words in the whole output, so the mail's own text must not
        // contain them. The same goes for "left" below.
        for (const char* position : {"absolute", "fixed"})
            EXPECT_EQ(out.find(position), std::string::npos) << position << " in " << out;
        // The exact attribute shows that the relative position survives while its "left: 2px"
        // offset is taken out.
        EXPECT_NE(out.find("style=\"position: relative\""), std::string::npos) << out;
        EXPECT_EQ(out.find("left"), std::string::npos) << out;
        EXPECT_NE(out.find("cover"), std::string::npos) << out;
    }
}

// The quoted mail's names would answer for members of the editor page's
// document and window; they take the reading page's prefix, and the
// classes, ours among them, stay as written.
TEST_F(QuotingTest, QuotedNamesReachNothingOfThePage) {
    const std::string mail =
        "<div class=\"gmail_signature\">sig</div><img name=\"body\" src=\"cid:a@x\">"
        "<img name=\"execCommand\" id=\"activeElement\"><a name=\"createRange\" "
        "href=\"#getSelection\">in page</a><p id=\"getSelection\">target</p>";
    for (auto type : {composer_type::reply, composer_type::forward, composer_type::editor,
                      composer_type::mail_to}) {
        auto out = body(type, {}, mail);
        // The pattern starts at the equals sign, so it fits name and id alike: activeElement is an
        // id, the other three are names.
        for (const char* name : {"body", "execCommand", "activeElement", "createRange"})
            EXPECT_NE(out.find(std::string("=\"mail-") + name + "\""), std::string::npos)
                << name << " in " << out;
        // The link's fragment has to take the same prefix as the id it points to, or the jump
        // inside the mail would lead nowhere.
        EXPECT_NE(out.find("<a name=\"mail-createRange\" href=\"#mail-getSelection\">"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("<p id=\"mail-getSelection\">"), std::string::npos) << out;
        // The "sig" inside tells the mail's own div from the signature that body() adds under the
        // same class.
        EXPECT_NE(out.find("<div class=\"gmail_signature\">sig</div>"), std::string::npos) << out;
    }
}

// The clean-ups of the quoted markup never reach the mail's own text.
TEST_F(QuotingTest, CleanUpsChangeOnlyTheMarkup) {
    // The sentence spells out the same declarations and attributes that are removed from the div
    // below, so a clean-up done by text search would damage it.
    const std::string prose =
        "Set min-height and height:100% or height=\"100%\" with target=\"_blank\"";
    const std::string mail = "<p>" + prose +
                             "</p><div style=\"min-height:9px;height:100%;color:red\" "
                             "height=\"100%\" target=\"_blank\">x</div>"
                             "<style>.a{min-height:9px;height:100%}</style>";
    for (bool wrapped : {false, true}) {
        auto cleaned = VKODraftHtmlUtility::clean_html({}, mail, !wrapped);
        EXPECT_NE(text_of(cleaned).find(prose), std::string::npos) << cleaned;
        const auto document = platform::html::document::parse(cleaned);
        const auto boxes = document.elements("div");
        ASSERT_FALSE(boxes.empty()) << cleaned;
        // A div put around the mail would open earlier, so the last one is the mail's own.
        const auto& box = boxes.back();
        // Finding no "height" rules out min-height as well.
        EXPECT_EQ(box.attribute("style").value_or("").find("height"), std::string::npos) << cleaned;
        EXPECT_FALSE(box.attribute("height")) << cleaned;
        EXPECT_FALSE(box.attribute("target")) << cleaned;
    }
}

// What a browser shows as text in the received mail reads the same in the
// quote, once: a mail with an image is read twice on the way (its image
// sources, then the cleaner), and no markup written in that text becomes an
// element either time.
TEST_F(QuotingTest, RawTextOfTheMailIsQuotedAsTheReaderSawIt) {
    struct row {
        std::string html;
        std::string shown;
    };
    // The entities show how often the text was read. In the textarea "&amp;lt;" must appear as
    // "&lt;"; a second decoding would make it "<". In xmp and plaintext entities are not decoded
    // at all, so "&amp;" stays as typed. After plaintext even its own closing tag and the script
    // are text.
    const std::vector<row> rows{
        {"<xmp>xmp text <b></xmp>", "xmp text <b>"},
        {"<xmp><script>alert(1)</script> &amp; <i>i</i></xmp>",
         "<script>alert(1)</script> &amp; <i>i</i>"},
        {"<textarea><b>two</b> &lt;three&gt; &amp;lt;</textarea>", "<b>two</b> <three> &lt;"},
        {"<math><mi>x</mi><mo>&lt;</mo><mn>2</mn></math>", "x<2"},
        {"<svg><p>left the drawing &lt;b&gt;</p></svg>", "left the drawing <b>"},
        {"<svg width=90 height=20><text x=0 y=15>Logo &copy Example</text></svg>",
         "Logo \u00a9 Example"},
        {"<p>Tom &amp Jerry, &eacute;t&eacute &copy 2024</p>",
         "Tom & Jerry, \u00e9t\u00e9 \u00a9 2024"},
        {"<p>before</p><plaintext>rest <b>b</b> &amp;lt; </plaintext><script>x()</script>",
         "before rest <b>b</b> &amp;lt; </plaintext><script>x()</script>"},
    };
    for (const auto& r : rows) {
        // The image stands in front of the mail because plaintext would turn anything after it
        // into text.
        for (const std::string image : {"", "<img src=\"cid:a@x\">"}) {
            const std::string mail = image + r.html;
            for (auto type : {composer_type::reply, composer_type::forward}) {
                const auto quoted = platform::html::document::parse(body(type, {}, mail));
                EXPECT_NE(quoted.text_content().find(r.shown), std::string::npos)
                    << mail << " quoted as " << quoted.serialize_body();
                // The search is limited to the blockquote since the signature outside it holds a
                // real b element.
                for (const char* element : {"b", "i", "script"})
                    EXPECT_TRUE(quoted.select(std::string("blockquote ") + element).empty())
                        << element << " in " << quoted.serialize_body();
            }
        }
    }
}

TEST_F(QuotingTest, ImageSourcesAndCleanUps) {
    // An html that is present but empty counts as no HTML when there is text. With neither given,
    // the next line expects empty content instead of a failure.
    EXPECT_FALSE(VKODraftHtmlUtility::rewrite_images("text", "").is_html);
    EXPECT_EQ(VKODraftHtmlUtility::rewrite_images({}, {}).content, "");

    auto cleaned = VKODraftHtmlUtility::clean_html(
        {}, "<header>h</header><div height=\"100%\" HEIGHT=\"100%\" target=\"_blank\">x</div>",
        true);
    EXPECT_EQ(cleaned.find("<header"), std::string::npos) << cleaned;
}

}  // namespace
