// The HTML helpers: selectors, serialisation of the body, and the cleaner
// that every received body passes before it reaches a page or a draft.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/html/html_document.h"
#include "platform/html/html_sanitizer.h"

namespace platform::html {
namespace {

std::string clean(const std::string& html, bool remote = false, bool prefix = false) {
    auto doc = document::parse(html);
    sanitize(doc, {.allow_remote_images = remote, .prefix_names = prefix});
    return doc.serialize_body();
}

std::string clean_for_page(const std::string& html) {
    return clean(html, false, true);
}

TEST(HtmlSelectTest, SelectorsTranslateAndMatchInDocumentOrder) {
    auto doc = document::parse(
        "<div class='gmail_quote x'>a<blockquote type=cite>b</blockquote></div>"
        "<div name=messageSignatureSection>c</div><p id=CanarySig>d</p>"
        "<div class=gmail_quotes>e</div><div class='gmail_quote'><span>f</span></div>");
    struct Case {
        const char* selector;
        std::vector<std::string> texts;
    } cases[] = {
        {".gmail_quote",
         {"<div class=\"gmail_quote x\">a<blockquote type=\"cite\">b</blockquote></div>",
          "<div class=\"gmail_quote\"><span>f</span></div>"}},
        {"blockquote[type=cite]", {"<blockquote type=\"cite\">b</blockquote>"}},
        {"div[name=messageSignatureSection]", {"<div name=\"messageSignatureSection\">c</div>"}},
        {"#CanarySig", {"<p id=\"CanarySig\">d</p>"}},
        {"div.gmail_quote > span", {"<span>f</span>"}},
        {"div blockquote", {"<blockquote type=\"cite\">b</blockquote>"}},
        {"#AppleMailSignature", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> found;
        for (auto& e : doc.select(c.selector)) found.push_back(e.outer_html());
        EXPECT_EQ(found, c.texts) << c.selector;
    }
    for (const char* bad : {"", "a,b", "p:hover", "[x~=y]", "a + b", ".a'b\""})
        EXPECT_THROW(doc.select(bad), html_error) << bad;
}

TEST(HtmlSelectTest, RemovingTheHeadKeepsTheBody) {
    auto doc = document::parse(
        "<html><head><title>t</title><style>p{}</style></head>"
        "<body><p>x &amp; y</p></body></html>");
    doc.remove_head();
    EXPECT_EQ(doc.serialize_body(), "<p>x &amp; y</p>");
}

// What a parse kept comes back whole and balanced: stray end tags close
// nothing, and what followed a closing html tag is still there.
TEST(HtmlSelectTest, TheContentComesBackAsOneBalancedFragment) {
    const std::pair<const char*, const char*> cases[] = {
        {"<div>First.</div></div></div><p>SECOND</p>", "<div>First.</div><p>SECOND</p>"},
        {"<p>One</p></body></html><p>AFTER</p>", "<p>One</p><p>AFTER</p>"},
        {"<p>a</p></html>tail<b>bold</b>", "<p>a</p><p>tail<b>bold</b></p>"},
        {"<html><head><title>t</title><style>p{}</style></head><body><p>x</p></body></html>",
         "<style>p{}</style><p>x</p>"},
        {"<div><b>open", "<div><b>open</b></div>"},
    };
    for (const auto& [html, content] : cases)
        EXPECT_EQ(document::parse(html).serialize_content(), content) << html;
}

TEST(HtmlSanitizerTest, ScriptAndEveryWayToRunItGo) {
    struct Case {
        const char* html;
        const char* expected;
    } cases[] = {
        {"<p onclick='x()' class=a>t</p>", "<p class=\"a\">t</p>"},
        {"<script>alert(1)</script><p>t</p>", "<p>t</p>"},
        {"<a href='javascript:alert(1)'>l</a>", "<a>l</a>"},
        {"<a href=' jav&#x09;ascript:alert(1)'>l</a>", "<a>l</a>"},
        {"<a href='JaVaScRiPt&colon;x'>l</a>", "<a>l</a>"},
        {"<a href='vbscript:x'>l</a><a href='data:text/html,x'>m</a>", "<a>l</a><a>m</a>"},
        {"<a href='https://example.org/?a=1' target=_blank ping=https://t.example>l</a>",
         "<a href=\"https://example.org/?a=1\">l</a>"},
        {"<a href='mailto:a@example.org'>m</a><a href='#top'>t</a>",
         "<a href=\"mailto:a@example.org\">m</a><a href=\"#top\">t</a>"},
        {"<a href='kovaattachment://QUJD'>x</a><a href='file:///etc/passwd'>y</a>",
         "<a>x</a><a>y</a>"},
        {"<iframe src=https://e.example></iframe><frameset><frame src=x></frameset>t", "t"},
        {"<object data=x><embed src=y></object><applet code=z></applet>t", "t"},
        {"<base href='https://e.example/'><meta http-equiv=refresh "
         "content='0;url=https://e.example'>t",
         "<p>t</p>"},
        {"<form action=https://e.example><input name=p><button formaction=x>Go</button></form>",
         "Go"},
        {"<svg><script>alert(1)</script><foreignObject><p>x</p></foreignObject></svg>t", "t"},
        {"<math><maction xlink:href='javascript:alert(1)'>c</maction></math>t", "ct"},
        {"<!-- <script>x</script> --><p>t</p>", "<p>t</p>"},
        {"<![CDATA[<script>x</script>]]><p>t</p>", "<p>![CDATA[]]&gt;</p><p>t</p>"},
        {"<noscript><p title='</noscript><img src=x onerror=alert(1)>'>n</p></noscript>",
         "<p title=\"&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;\">n</p>"},
        {"<custom-tag onmouseover=x><b>bold</b></custom-tag>", "<b>bold</b>"},
        {"<div><table><tr><td background='javascript:x' bgcolor=red>c</td></tr></table></div>",
         "<div><table><tr><td bgcolor=\"red\">c</td></tr></table></div>"},
        {"<xmp><img src=x onerror=alert(1)></xmp><plaintext>rest",
         "<pre>&lt;img src=x onerror=alert(1)&gt;</pre><pre>rest</pre>"},
        {"<video poster=https://e.example/p.png><source src=x></video>t", "t"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean(c.html), c.expected) << c.html;
}

// Text a browser shows stays, as text: HTML that leaves SVG, MathML's text,
// and what xmp, plaintext and textarea hold.
TEST(HtmlSanitizerTest, TextABrowserShowsIsNeverDropped) {
    struct Case {
        const char* html;
        const char* expected;
    } cases[] = {
        {"<svg><p>broke out</p></svg>tail", "<p>broke out</p>tail"},
        {"<svg><rect></rect><text>drawn</text><g><div>div out</div><circle></circle>after</g>"
         "</svg>end",
         "<span><span>drawn</span></span><div>div out</div>afterend"},
        {"<svg><foreignObject><p>inside</p></foreignObject><b>out</b></svg>", "<b>out</b>"},
        {"<svg><font color=red>f</font></svg><svg><font>g</font></svg>",
         "<font color=\"red\">f</font>"},
        {"<svg><script>alert(1)</script><p onclick=x>p<script>y</script></p></svg>", "<p>p</p>"},
        {"<math><mi>x</mi><mo>=</mo><mn>2</mn></math> after", "x=2 after"},
        {"<math><semantics><mi>y</mi><annotation>TeX</annotation>"
         "<annotation-xml encoding=text/html><b>z</b></annotation-xml></semantics></math>",
         "y"},
        {"<xmp><b>bold</b> &amp;</xmp>", "<pre>&lt;b&gt;bold&lt;/b&gt; &amp;amp;</pre>"},
        {"<textarea name=t>one <b>two</b> &lt;three&gt;</textarea>after",
         "<pre>one &lt;b&gt;two&lt;/b&gt; &lt;three&gt;</pre>after"},
        {"<div>a<plaintext>rest <b>b</b></plaintext></div>",
         "<div>a<pre>rest &lt;b&gt;b&lt;/b&gt;&lt;/plaintext&gt;&lt;/div&gt;</pre></div>"},
        {"<p title='<xmp>'>t</p><!-- <xmp> --><style>p{}</style><xmp>x</xmp>",
         "<p title=\"&lt;xmp&gt;\">t</p><style>p{}</style><pre>x</pre>"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean(c.html), c.expected) << c.html;
    std::string nested;
    for (int i = 0; i < 50000; ++i) nested += "<svg><math><g>";
    EXPECT_NE(clean(nested + "<p>deep</p>").find("deep"), std::string::npos);
}

// The words an SVG drawing writes are shown, in its order, one drawing's
// texts on lines of their own; what it does not draw (definitions, titles,
// hidden text) stays unseen, and nothing of the drawing itself survives: no
// link, no script, nothing that loads.
TEST(HtmlSanitizerTest, TheWordsADrawingWritesAreShownAndNothingOfItRuns) {
    struct Case {
        const char* html;
        const char* expected;
    } cases[] = {
        {"<p>Sale <svg width=100 height=20><text x=0 y=15 fill=red>50% off</text></svg> now</p>",
         "<p>Sale <span><span>50% off</span></span> now</p>"},
        {"<svg><g><text>Big <tspan font-weight=bold>news</tspan></text></g>"
         "<text><textPath href='#p'>round</textPath></text></svg>",
         "<span><span>Big <span>news</span></span><br><span><span>round</span></span></span>"},
        {"<svg><a href='javascript:alert(1)'><text onclick=x>tap</text></a>"
         "<text><a href='https://t.example/'>link</a><set attributeName=href to=x/></text></svg>",
         "<span><span>tap</span><br><span><span>link</span></span></span>"},
        {"<svg><defs><text id=d>kept for use</text></defs><title>Tip</title><desc>About</desc>"
         "<text display=none>gone</text><g visibility=hidden><text>hidden</text></g>"
         "<text style='display:none' class=c>styled</text>"
         "<use href='https://t.example/x.svg#d'/><image href='https://t.example/i.png'/>"
         "<script>alert(1)</script><style>text{}</style></svg>",
         "<span><span style=\"display: none\" class=\"c\">styled</span></span>"},
        {"<svg><rect/><circle/></svg>after", "after"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean(c.html), c.expected) << c.html;
}

// Character references as a browser reads them: the names it knows without a
// semicolon are read so in text, and in an attribute unless a letter, a digit
// or "=" follows, where a link's query would otherwise change.
TEST(HtmlSanitizerTest, ReferencesWithoutASemicolonReadAsABrowserReadsThem) {
    struct Case {
        const char* html;
        const char* text;
    } texts[] = {
        {"&copy 2024 Example", "\u00a9 2024 Example"},
        {"Tom &amp Jerry, fish &amp", "Tom & Jerry, fish &"},
        {"&copyright &ltr", "\u00a9right <r"},
        {"&notit; &notin; &eacute;t&eacute", "\u00acit; \u2209 \u00e9t\u00e9"},
        {"&AMP; &COPY &REG; &QUOT", "& \u00a9 \u00ae \""},
        {"&nosuch; &amp;amp; & alone &", "&nosuch; &amp; & alone &"},
        {"&#169 &#x41;", "\u00a9 A"},
        {"<textarea>&copy x</textarea>", "\u00a9 x"},
        {"<svg><text>&copy Example</text></svg>", "\u00a9 Example"},
    };
    for (const auto& c : texts) {
        auto doc = document::parse(c.html);
        sanitize(doc);
        EXPECT_EQ(doc.text_content(), c.text) << c.html;
    }
    struct Attribute {
        const char* html;
        const char* value;
    } attributes[] = {
        {"<p title='&copy 2024'>t</p>", "\u00a9 2024"},
        {"<p title='&copy2024 &copy=x &amp'>t</p>", "&copy2024 &copy=x &"},
        {"<p title=&amp>t</p>", "&"},
        {"<p title='&REG;&QUOT;'>t</p>", "\u00ae\""},
    };
    for (const auto& a : attributes) {
        auto doc = document::parse(a.html);
        EXPECT_EQ(doc.elements("p").at(0).attribute("title").value_or(""), a.value) << a.html;
    }
    // A link's query keeps its parameters.
    auto link = document::parse("<a href='https://e.example/?a=1&copy=2&ltr=3&reg'>l</a>");
    EXPECT_EQ(link.elements("a").at(0).attribute("href").value_or(""),
              "https://e.example/?a=1&copy=2&ltr=3\u00ae");
    // Script and style text and comments are never read for references.
    EXPECT_EQ(document::parse("<style>p::after{content:'&copy'}</style>").serialize_content(),
              "<style>p::after{content:'&copy'}</style>");
}

TEST(HtmlSanitizerTest, ImagesLoadOnlyWhatTheSettingAllows) {
    const std::string remote = "<img src='https://t.example/p.gif' alt=a width=1>";
    EXPECT_EQ(clean(remote),
              "<img alt=\"a\" width=\"1\" data-kova-remote-src=\"https://t.example/p.gif\">");
    EXPECT_EQ(clean(remote, true), "<img src=\"https://t.example/p.gif\" alt=\"a\" width=\"1\">");
    EXPECT_EQ(clean("<img src='cid:part1.abc@example'>"), "<img src=\"cid:part1.abc@example\">");
    EXPECT_EQ(clean("<img src='data:image/png;base64,iVBO'>"),
              "<img src=\"data:image/png;base64,iVBO\">");
    for (const char* refused : {"data:image/svg+xml,<svg onload=x>", "data:text/html,x",
                                "../../Other/secret.png", "//t.example/p.gif", "file:///x.png"})
        EXPECT_EQ(clean(std::string("<img src='") + refused + "'>").find("src=\""),
                  std::string::npos)
            << refused;
    EXPECT_EQ(clean("<img srcset='https://t.example/a 1x' lowsrc=https://t.example/b>"), "<img>");
}

TEST(HtmlSanitizerTest, StylesLoadNothing) {
    struct Case {
        const char* css;
        const char* expected;
    } declarations[] = {
        {"color: red; background: url(https://t.example/a.png); margin:0", "color: red; margin: 0"},
        {"background-image: u\\72 l(javascript:x); width: expression(alert(1))", ""},
        {"behavior: url(x.htc); -moz-binding: url(x.xml#y); color: blue", "color: blue"},
        {"background: image-set('https://t.example/a.png' 1x); font-family: 'A;B'",
         "font-family: 'A;B'"},
        {"colo/**/r: red; x/* color: blue", ""},
    };
    for (const auto& c : declarations)
        EXPECT_EQ(sanitize_css_declarations(c.css), c.expected) << c.css;
    EXPECT_EQ(sanitize_css_declarations("background: url('https://t.example/a.png')",
                                        {.allow_remote_images = true}),
              "background: url('https://t.example/a.png')");
    EXPECT_EQ(sanitize_css_declarations("background: url('cid:x')", {.allow_remote_images = true}),
              "");

    EXPECT_EQ(sanitize_stylesheet("@import url(https://t.example/a.css); @charset 'x';"
                                  "p { color: red; background: url(//t.example/b) }"
                                  "@font-face { src: url(https://t.example/f.woff) }"
                                  "@media (max-width: 600px) { .a { width: 100% } }"),
              "p{color: red}@media (max-width: 600px){.a{width: 100%}}");
    EXPECT_EQ(sanitize_stylesheet("p[title=\"}\"] { color: red } div{x:url(javascript:y)}"),
              "p[title=\"}\"]{color: red}div{}");
    EXPECT_EQ(clean("<p style='color:red;background:url(https://t.example/x)'>t</p>"
                    "<style>@import 'https://t.example/a.css'; b { color: blue }</style>"),
              "<p style=\"color: red\">t</p><style>b{color: blue}</style>");
}

// The engine reads CSS as tokens and blocks, and reads a rule nested in a
// rule as a rule of the page: the cleaner keeps only what it understands of
// a block, and what a mail names stays its own.
TEST(HtmlSanitizerTest, WhatTheCleanerDoesNotUnderstandGoes) {
    const sanitize_options scoped{.prefix_names = true, .style_scope = ".box"};
    struct Case {
        const char* name;
        const char* css;
        const char* expected;
    } sheets[] = {
        {"a rule nested in the body's rule",
         "body { color: inherit; html:has(&) .message-body-root div { display: none } }",
         ".box{color: inherit}"},
        {"a nested rule between declarations",
         "p { color: red; .x { position: fixed; inset: 0 } top: 0 }", ".box p{color: red; top: 0}"},
        {"the nesting selector at the top", "& .x { color: red } p { color: blue }",
         ".box p{color: blue}"},
        {"an at-rule nested in a rule",
         "p { @media (min-width: 1px) { position: fixed } color: red }", ".box p{color: red}"},
        {"nesting inside @media",
         "@media (max-width: 600px) { body { html:has(&) p { x: y } color: red } }",
         "@media (max-width: 600px){.box{color: red}}"},
        {"shadow-tree selectors",
         ":host { color: red } ::slotted(p) { color: red } :host-context(x) p { color: red } "
         "p::part(x) { color: red } p { color: blue }",
         ".box p{color: blue}"},
        {"at-rules not known to be harmless",
         "@font-face { font-family: x; src: local(x) } @counter-style c { system: cyclic } "
         "@layer a { p { color: red } } @page { margin: 0 } @property --x { syntax: '*' } "
         "@container (width > 1px) { p { color: red } } @scope (p) { b { color: red } } "
         "@import 'x.css'; @namespace x url(y); p { color: blue }",
         ".box p{color: blue}"},
        {"keyframes and the animations that use them",
         "@\\6b eyframes fade { from { opacity: 0 } to { opacity: 1 } } "
         "p { animation: fade 1s ease-in infinite !important; animation-name: \"fade\", none } "
         "q { -webkit-animation-name: f\\61 de; animation: var(--a) }",
         "@keyframes mail-fade{from{opacity: 0}to{opacity: 1}}"
         ".box p{animation: mail-fade 1s ease-in infinite !important; "
         "animation-name: mail-fade, none}.box q{-webkit-animation-name: mail-fade}"},
        {"keyframes with anything but offsets inside",
         "@keyframes k { from { opacity: 0 } p { color: red } @media x { to { top: 0 } } }",
         "@keyframes mail-k{from{opacity: 0}}"},
        {"a comment hiding braces",
         "p { color: red /* } .evil { position: fixed */ } q { color: blue }",
         ".box p{color: red}.box q{color: blue}"},
        {"a block left open", "p { color: red; b { top: 0", ".box p{color: red}"},
        {"a stray closing brace", "p { color: red } } .x { color: blue } q { top: 0 }",
         ".box p{color: red}.box q{top: 0}"},
        {"braces and quotes inside url()",
         "p { background: url(a{b}) } q { background: url('}') ; color: red }",
         ".box p{}.box q{color: red}"},
        {"braces inside strings", "p { content: \"}\" ; top: 0 } q { color: red }",
         ".box p{content: \"}\"; top: 0}.box q{color: red}"},
        {"escapes in names", "\\62 ody { \\70 osition: fixed; c\\6flor: red }",
         ".box{position: static; color: red}"},
        {"a string left open", "p { font-family: \"a\\\"; color: red }",
         ".box p{font-family: \"a\\\"; color: red }\"}"},
        {"an empty selector in a list", "p, { color: red } , q { color: red }", ""},
        {"names only the page may define",
         "p { anchor-name: --a; position-anchor: --b; view-transition-name: x; --v: red; "
         "color: var(--v) }",
         ".box p{color: var(--v)}"},
        {"functions that run or load",
         "p { width: expression(alert(1)); color: attr(x); "
         "background: image-set('a.png' 1x), paint(x); top: 1px }",
         ".box p{top: 1px}"},
        {"a position hidden in a variable", "p { position: var(--p, fixed) }",
         ".box p{position: static}"},
    };
    for (const auto& c : sheets)
        EXPECT_EQ(sanitize_stylesheet(c.css, scoped), c.expected) << c.name;

    struct Declarations {
        const char* css;
        const char* expected;
    } attributes[] = {
        {"color: red; html:has(&) .message-body-root { display: none } top: 0",
         "color: red; top: 0"},
        {"color: red; @media x { y: z } margin: 0", "color: red; margin: 0"},
        {"--x: {a}; color: var(--y); b: {c}; d: {e} f; top: 0", "color: var(--y); top: 0"},
        {"animation: x 2s", "animation: mail-x 2s"},
        {"color: red; } p { position: fixed", "color: red"},
    };
    for (const auto& c : attributes)
        EXPECT_EQ(sanitize_css_declarations(c.css), c.expected) << c.css;
    EXPECT_EQ(clean_for_page("<p style='color:red; p { position: fixed }'>t</p>"),
              "<p style=\"color: red\">t</p>");
    EXPECT_EQ(sanitize_stylesheet("p { background: url(https://t.example/a{b}) }",
                                  {.allow_remote_images = true}),
              "p{background: url(https://t.example/a{b})}");
}

// Whatever a sheet holds, what comes out cannot end the style element it is
// put in, and nothing deep needs a deep stack.
TEST(HtmlSanitizerTest, AnySheetComesOutWhole) {
    const std::string alphabet = "ap0-.#@\\/*'\"(){}[]:;,!<>&u rl\n\x01";
    std::mt19937 random(63);
    for (int round = 0; round < 3000; ++round) {
        std::string css;
        for (std::size_t i = 0, n = random() % 60; i < n; ++i)
            css += alphabet[random() % alphabet.size()];
        for (const auto& options : {sanitize_options{}, sanitize_options{.style_scope = ".box"}}) {
            EXPECT_EQ(sanitize_stylesheet(css, options).find("</"), std::string::npos) << css;
            EXPECT_EQ(sanitize_css_declarations(css, options).find("</"), std::string::npos) << css;
        }
    }
    std::string media;
    for (int i = 0; i < 8; ++i) media = "@media x{" + media + "}";
    const struct {
        const char* unit;
        std::string sheet;
    } deep[] = {{"p{", "p{}"}, {"a:b{c{", "a:b{}"}, {"@media x{", media},
                {"(", ""},     {"url(", ""},        {"/*", ""}};
    for (const auto& c : deep) {
        std::string css;
        for (int i = 0; i < 100000; ++i) css += c.unit;
        EXPECT_EQ(sanitize_stylesheet(css), c.sheet) << c.unit;
        EXPECT_EQ(sanitize_css_declarations(css), "") << c.unit;
    }
}

TEST(HtmlSanitizerTest, EscapingCoversMarkupAndBothQuotes) {
    EXPECT_EQ(escape_html("<b class=\"x\">Tom & 'Jerry'</b>"),
              "&lt;b class=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/b&gt;");
}

TEST(HtmlSanitizerTest, DeepNestingNeedsNoDeepStack) {
    std::string html;
    for (int i = 0; i < 100000; ++i) html += "<custom><div onclick=x>";
    auto out = clean(html + "end");
    EXPECT_EQ(out.find("onclick"), std::string::npos);
    EXPECT_EQ(out.find("custom"), std::string::npos);
    EXPECT_NE(out.find("<div>"), std::string::npos);
}

// What a browser closes as soon as it opens holds nothing: the text after
// it is the mail's, and the cleaner keeps it when it drops the element.
TEST(HtmlSanitizerTest, TextAfterEveryEmptyElementIsKept) {
    const struct {
        const char* html;
        const char* cleaned;
    } cases[] = {
        {"<p>a<embed src=x.swf>after the embed</p>b", "<p>aafter the embed</p>b"},
        {"<div>a<source src=x.mp4>after the source</div>", "<div>aafter the source</div>"},
        {"<div>a<track src=x.vtt>after the track</div>", "<div>aafter the track</div>"},
        {"<p>a<keygen name=k>after the keygen</p>", "<p>aafter the keygen</p>"},
        {"<p>a<bgsound src=x.wav>after the sound</p>", "<p>aafter the sound</p>"},
        {"<p>a<param name=n value=v>after the param</p>", "<p>aafter the param</p>"},
        {"<picture><source srcset=\"x.png\"><img src=\"cid:p@x\" alt=pic></picture>after",
         "<img src=\"cid:p@x\" alt=\"pic\">after"},
        {"<p>long/<wbr>path/<wbr>name</p>after",
         "<p>long/<wbr></wbr>path/<wbr></wbr>name</p>after"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean(c.html), c.cleaned) << c.html;
}

// Mail nested deeper than a page can show keeps all its content: the deep
// elements move up beside their parents instead of cutting the rest off.
TEST(HtmlSanitizerTest, DeepMailKeepsItsEnd) {
    std::string path = "<p>";
    for (int i = 0; i < 300; ++i) path += "dir" + std::to_string(i) + "/<wbr>";
    EXPECT_NE(clean(path + "end of the path</p>").find("dir299/<wbr></wbr>end of the path</p>"),
              std::string::npos);

    std::string open, close, table = "<table>";
    for (int i = 0; i < 6000; ++i) open += "<div>", close += "</div>";
    for (int row = 0; row < 2000; ++row)
        table += "<tr><td>row " + std::to_string(row) + "</td></tr>";
    table += "</table> last words";
    // After the divs and inside them the table keeps its rows and its text.
    for (const auto& html : {open + close + table, open + table}) {
        auto doc = document::parse(html);
        sanitize(doc);
        EXPECT_EQ(doc.select("table tr").size(), 2000u);
        const auto text = doc.text_content();
        EXPECT_TRUE(text.starts_with("row 0 row 1 "));
        EXPECT_TRUE(text.ends_with("row 1999 last words")) << text.substr(text.size() - 40);
    }
    // Past the last levels kept for rows and items, their text still shows.
    std::string lists;
    for (int i = 0; i < 300; ++i) lists += "<ul><li>item " + std::to_string(i) + " ";
    EXPECT_TRUE(document::parse(open + lists + "last").text_content().ends_with("item 299 last"));

    // Nesting that mail programs write keeps its shape.
    std::string tables;
    for (int i = 0; i < 40; ++i) tables += "<table><tr><td>";
    EXPECT_EQ(document::parse(tables + "x").select(std::string("td td td td td")).size(), 36u);
}

TEST(HtmlSanitizerTest, MailNamesNeverMeetThePagesOwn) {
    struct Case {
        const char* html;
        const char* expected;
    } cases[] = {
        {"<div id=expand-thread class='label-chip  message-summary' data-action=vko_reply "
         "data-folder=INBOX>x</div>",
         "<div id=\"mail-expand-thread\" class=\"mail-label-chip mail-message-summary\">x</div>"},
        {"<a href='#expand-thread'>a</a><a href=' #top'>b</a><a href='#'>c</a>",
         "<a href=\"#mail-expand-thread\">a</a><a href=\"#mail-top\">b</a><a href=\"#\">c</a>"},
        {"<a name=getElementById>a</a><div name=messageSignatureSection>s</div>",
         "<a name=\"mail-getElementById\">a</a><div name=\"mail-messageSignatureSection\">s</div>"},
        {"<map name=m><area href='#x' shape=rect coords='0,0,1,1'></map>"
         "<img usemap='#m' src='cid:a@x'><img usemap='https://t.example/m'><p usemap='#m'>p</p>",
         "<map name=\"mail-m\"><area href=\"#mail-x\" shape=\"rect\" coords=\"0,0,1,1\"></map>"
         "<img usemap=\"#mail-m\" src=\"cid:a@x\"><img><p>p</p>"},
        {"<table><tr><td headers='h1 h2' id=''>c</td></tr></table>",
         "<table><tr><td headers=\"mail-h1 mail-h2\">c</td></tr></table>"},
        {"<img data-kova-remote-src='x' data-src=https://t.example/a.png src=cid:b@x>",
         "<img src=\"cid:b@x\">"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_for_page(c.html), c.expected) << c.html;
    // Asked to keep the names, the cleaner still drops the data attributes.
    EXPECT_EQ(clean("<div id=a class=b data-action=vko_reply>x</div><img usemap='#m'>"),
              "<div id=\"a\" class=\"b\">x</div><img>");
}

// A page whose own markup shares the body with the mail (a draft's signature
// and quote) keeps the classes, and only the names the document and the
// window answer to take the prefix, in the markup and in the mail's sheets.
TEST(HtmlSanitizerTest, KeepingClassesTheMailStillNamesNothingOfTheDocument) {
    const sanitize_options names{.prefix_names = true, .prefix_classes = false};
    auto doc = document::parse(
        "<img name=body id=execCommand class='gmail_signature x'><a name=activeElement "
        "href='#createRange'>a</a><p id=createRange class=gmail_quote>q</p>"
        "<style>#createRange .gmail_quote, [class=x], [name=body] { color: red }</style>");
    sanitize(doc, names);
    EXPECT_EQ(doc.serialize_body(),
              "<img name=\"mail-body\" id=\"mail-execCommand\" class=\"gmail_signature x\"><a "
              "name=\"mail-activeElement\" href=\"#mail-createRange\">a</a><p "
              "id=\"mail-createRange\" class=\"gmail_quote\">q</p><style>#mail-createRange "
              ".gmail_quote, [class=x], [name=mail-body]{color: red}</style>");
    EXPECT_EQ(mail_selector(".a #b [class=c] [id=d]", mail_name_prefix, false),
              ".a #mail-b [class=c] [id=mail-d]");
}

TEST(HtmlSanitizerTest, NothingOfAMailStaysFixedOverThePage) {
    struct Case {
        const char* css;
        const char* expected;
    } declarations[] = {
        {"position: fixed; top: 0; z-index: 99", "position: static; top: 0; z-index: 99"},
        {"position:sticky", "position: static"},
        {"position: -webkit-sticky !important", "position: static"},
        {"position: f\\69xed", "position: static"},
        {"position: relative; POSITION: FIXED", "position: relative; position: static"},
        {"position: absolute", "position: absolute"},
    };
    for (const auto& c : declarations)
        EXPECT_EQ(sanitize_css_declarations(c.css), c.expected) << c.css;
    EXPECT_EQ(sanitize_stylesheet(".a { position: fixed !important; inset: 0 }"),
              ".a{position: static; inset: 0}");
    EXPECT_EQ(clean("<div style='position:fixed;top:0'>x</div>"),
              "<div style=\"position: static; top: 0\">x</div>");
}

// Mail put into a page the user edits keeps every box where the flow puts
// it: nothing moves, turns or stacks it over the user's text.
TEST(HtmlSanitizerTest, InAnEditedPageBoxesStayInTheirPlaceInTheFlow) {
    const sanitize_options in_flow{.in_flow_positions = true};
    struct Case {
        const char* css;
        const char* expected;
    } declarations[] = {
        {"position: absolute; top: 0; z-index: 9", "position: static"},
        {"position:fixed", "position: static"},
        {"position: -webkit-sticky", "position: static"},
        {"position: abs\\6flute", "position: static"},
        {"position: ABSOLUTE !important", "position: static"},
        {"position: inherit", "position: static"},
        {"position: relative; left: 4px", "position: relative"},
        {"position: Static !important", "position: Static !important"},
        {"position: relative; top: -400px; color: red", "position: relative; color: red"},
        {"Bottom: 9px; RIGHT: 1px; inset-inline-start: 2px; inset: 0", ""},
        {"translate: 0 -900px; rotate: 180deg; scale: 3", ""},
        {"transform: translateY(-900px); -webkit-transform: scale(9)", ""},
        {"tr\\61nsform: rotate(1turn)", ""},
        {"transform-origin: 0 0; color: red", "transform-origin: 0 0; color: red"},
        {"offset-path: path('M 0 -900'); offset-distance: 100%", ""},
        {"z-index: 2147483647", ""},
        {"-webkit-box-reflect: above 0", ""},
        {"margin-top: -2000px; margin: 0 0 -5px; margin-left: -.5em", ""},
        {"margin: calc(0px - 2000px); margin-block-start: var(--up)", ""},
        {"-webkit-margin-before: -10px", ""},
        {"margin: 0 auto 12px; margin-top: 1em", "margin: 0 auto 12px; margin-top: 1em"},
    };
    for (const auto& c : declarations)
        EXPECT_EQ(sanitize_css_declarations(c.css, in_flow), c.expected) << c.css;
    EXPECT_EQ(sanitize_stylesheet(".a { position: absolute; inset: 0 }", in_flow),
              ".a{position: static}");
    // The mail's own sheets, animations included, move nothing either.
    EXPECT_EQ(sanitize_stylesheet(".a { position: relative; top: -400px; translate: 0 -9px; "
                                  "color: red } @keyframes k { to { transform: "
                                  "translateY(-900px); margin-top: -20px; opacity: 0 } }",
                                  in_flow),
              ".a{position: relative; color: red}@keyframes mail-k{to{opacity: 0}}");
    EXPECT_EQ(sanitize_css_declarations("top: -400px; transform: scale(2); margin: -1px"),
              "top: -400px; transform: scale(2); margin: -1px")
        << "a page that contains each mail keeps its layout as written";
    EXPECT_EQ(sanitize_css_declarations("position: absolute"), "position: absolute")
        << "a page that contains each mail keeps its absolute boxes";
}

// A mail shown in a frame made as tall as the mail takes its lengths
// relative to the viewport's height against a fixed height, wherever they
// stand, and lines set vertically no longer than that height, so that none
// of it grows with the frame; its widths stay the frame's.
TEST(HtmlSanitizerTest, ViewportHeightsBecomeTheFixedHeightTheOptionGives) {
    const sanitize_options fixed{.viewport_height = 800};
    struct Case {
        const char* css;
        const char* expected;
    } declarations[] = {
        {"height: 100vh", "height: 800px"},
        {"min-height: 100VH; width: 100vw", "min-height: 800px; width: 100vw"},
        {"height: 100dvh; min-height: 50svh; max-height: 25lvh",
         "height: 800px; min-height: 400px; max-height: 200px"},
        {"height: 10vb; padding-bottom: 10dvb", "height: 80px; padding-bottom: 80px"},
        {"height: 100cqh; min-height: 1cqb", "height: 800px; min-height: 8px"},
        {"height: calc(100vh - 2em + 1e1vh)", "height: calc(800px - 2em + 80px)"},
        {"height: var(--missing, +.5vh)", "height: var(--missing, 4px)"},
        {"height: 100\\76 h", "height: 800px"},
        {"height: 50vmin; min-height: 100dvmax",
         "height: min(50vw, 400px); min-height: "
         "max(100dvw, 800px)"},
        {"margin-top: -50vmin; top: -10cqmax",
         "margin-top: max(-50vw, -400px); top: "
         "min(-10cqi, -80px)"},
        {"height: 12px; width: 50vi", "height: 12px; width: 50vi"},
        {"writing-mode: vertical-rl; color: red",
         "height: max-content; max-height: 800px; writing-mode: vertical-rl; color: red"},
        {"height: 300px; -webkit-writing-mode: TB-RL",
         "height: max-content; max-height: 800px; height: 300px; -webkit-writing-mode: TB-RL"},
        {"writing-mode: horizontal-tb", "writing-mode: horizontal-tb"},
    };
    for (const auto& c : declarations)
        EXPECT_EQ(sanitize_css_declarations(c.css, fixed), c.expected) << c.css;
    EXPECT_EQ(sanitize_css_declarations("height: 100vh; writing-mode: vertical-rl"),
              "height: 100vh; writing-mode: vertical-rl")
        << "without the option the lengths stay as written";
    EXPECT_EQ(sanitize_stylesheet("@media (min-height: 50vh) { p { height: 100vh } }", fixed),
              "@media (min-height: 400px){p{height: 800px}}");
    auto doc = document::parse("<div style='min-height:100vh'>x</div>");
    sanitize(doc, fixed);
    EXPECT_EQ(doc.serialize_body(), "<div style=\"min-height: 800px\">x</div>");
}

TEST(HtmlSanitizerTest, StyleRulesMatchTheCleanedMailInsideItsScope) {
    const sanitize_options scoped{.prefix_names = true, .style_scope = ".box"};
    struct Case {
        const char* css;
        const char* expected;
    } cases[] = {
        {"p { color: red }", ".box p{color: red}"},
        {"body { margin: 0 } html body > table { width: 1px }",
         ".box{margin: 0}.box > table{width: 1px}"},
        {":root .x, #y > .z, h1 { color: red }",
         ".box .mail-x, .box #mail-y > .mail-z, .box h1{color: red}"},
        {"body + p, html ~ div { color: red } p { color: blue }", ".box p{color: blue}"},
        {"[class~=a], [id='b'], div[name=\"c\"], [class*=d], [title=e] { color: red }",
         ".box [class~=mail-a], .box [id='mail-b'], .box div[name=\"mail-c\"], .box [class*=d], "
         ".box [title=e]{color: red}"},
        {"a:not(.x):is(#y, [data-z]) { color: red }",
         ".box a:not(.mail-x):is(#mail-y, [data-z]){color: red}"},
        {"@media (max-width: 1px) { body .x { color: red } }",
         "@media (max-width: 1px){.box .mail-x{color: red}}"},
        {"@keyframes k { from { opacity: 0 } 50% { opacity: 1 } }",
         "@keyframes mail-k{from{opacity: 0}50%{opacity: 1}}"},
        {"p[title='.a #b'] { color: red }", ".box p[title='.a #b']{color: red}"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_stylesheet(c.css, scoped), c.expected) << c.css;
    // Without a scope the names still follow the mail's.
    EXPECT_EQ(sanitize_stylesheet(".x #y { color: red }", {.prefix_names = true}),
              ".mail-x #mail-y{color: red}");
    EXPECT_EQ(clean_for_page("<p class=a>t</p><style>.a { color: red }</style>"),
              "<p class=\"mail-a\">t</p><style>.mail-a{color: red}</style>");
    for (const auto& [selector, expected] : std::vector<std::pair<const char*, const char*>>{
             {".gmail_quote", ".mail-gmail_quote"},
             {"#AppleMailSignature", "#mail-AppleMailSignature"},
             {"div[name=messageSignatureSection]", "div[name=mail-messageSignatureSection]"},
             {"blockquote[type=cite]", "blockquote[type=cite]"}})
        EXPECT_EQ(mail_selector(selector), expected) << selector;
}

}  // namespace
}  // namespace platform::html
