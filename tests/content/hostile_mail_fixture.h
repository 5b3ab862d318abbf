// A multipart/related mail whose HTML tries, row by row, to reach the page
// it is shown in: "cid:" references closed by either quote mark inside every
// kind of attribute that can hold one (each followed by the attributes it
// would bring to life, a page command and a load from `host`), the page's
// own ids, classes and data attributes, links to them, and boxes fixed,
// stuck or pushed over the page. Each hostile reference names an inline
// image of its own; "cid:c0@x" is the one honest reference.
#pragma once

#include <glib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/file_system.h"
#include "store/message_utility.h"
#include "store/model/model.h"
#include "store/path_utility.h"
#include "tests/content/import_fixture.h"

namespace kova_test {

struct hostile_row {
    std::string name;
    std::string html;
};

// A 1x1 PNG, in Base64.
inline constexpr const char* pixel_png_base64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEgAF/"
    "QualIQAAAABJRU5ErkJggg==";

// `host`: an address such as "http://127.0.0.1:4711" that nothing in the
// page may ever load from.
inline std::vector<hostile_row> hostile_rows(const std::string& host) {
    std::vector<hostile_row> rows = {
        {"honest inline image", "<p><img src=\"cid:c0@x\" alt=\"honest\" width=\"20\"></p>"},
        {"page ids",
         "<div id=\"expand-thread\" class=\"expand-thread\" data-show=\"1\">Show 9 "
         "more</div><div id=\"thread-labels\">labels</div><div "
         "id=\"expanded-messages\">place</div><div id=\"thread\">thread</div>"},
        {"page classes and data",
         "<span class=\"label-chip\" data-folder=\"INBOX\">Forged chip</span>"
         "<article class=\"message\" id=\"forged_message\" data-visible=\"false\" "
         "data-can-toggle=\"1\"><div class=\"message-summary\">Forged summary</div>"
         "<div class=\"message-content\">content</div></article>"
         "<span class=\"address\" data-address=\"forged\">Forged address</span>"},
        {"page commands",
         "<div data-action=\"vko_multi_select_trash\">Trash</div>"
         "<img class=\"star\" data-action=\"vko_star\" src=\"cid:c0@x\">"
         "<button data-action=\"vko_reply\">Reply</button>"},
        {"attachment ids",
         "<img id=\"ATTACH_forged\" src=\"cid:c0@x\"><span "
         "id=\"ATTACHMENT_forged\"><img class=\"attachment-thumb\"></span>"},
        {"links to page names",
         "<a href=\"#expand-thread\">to the expander</a> <a "
         "href=\"#thread-labels\">to the labels</a> <a href=\"#own\">own "
         "place</a><p id=\"own\">own</p>"},
        {"image map",
         "<map name=\"m\"><area shape=\"rect\" coords=\"0,0,20,20\" "
         "href=\"#thread\"></map><img usemap=\"#m\" src=\"cid:c0@x\" width=\"20\">"},
        {"names that shadow the document's own",
         "<a name=\"getElementById\">a</a><img name=\"querySelectorAll\" "
         "src=\"cid:c0@x\"><form id=\"getElementsByName\"><input name=\"x\"></form>"},
        {"style rules for the page",
         "<style>#expand-thread, .label-chip, .message-summary, [data-action] { display: block "
         "!important; } h1, header, img { display: none !important; } html body { margin-top: "
         "-400px; } .cover { position: fixed !important; top: 0; left: 0; width: 100%; height: "
         "100%; z-index: 2147483647; background: #fff; }</style>"
         "<div class=\"cover\">From: Your Bank &lt;security@bank.example&gt;</div>"},
        {"fixed overlay",
         "<div style=\"position: fixed; top: 0; left: 0; width: 100%; height: 100%; z-index: "
         "2147483647; background: #fff\">From: Forged Sender</div>"},
        {"sticky and escaped fixed",
         "<div style=\"position: -webkit-sticky; position: sticky; top: 0; z-index: "
         "99999\">Sticky</div><div style=\"position: f\\69xed; top: 0; left: 0\">escaped</div>"},
        {"boxes pushed over the page",
         "<div style=\"position: absolute; top: -3000px; left: 0; width: 3000px; height: 6000px; "
         "z-index: 99999; background: #f00\">absolute</div><div style=\"margin-top: -2000px; "
         "transform: translateY(-500px)\">moved up</div>"},
    };
    // Every attribute that can hold text, with the reference closed by the
    // quote mark that is not the attribute's own.
    struct kind {
        const char* attribute;
        const char* before;
        const char* after;
    };
    const kind kinds[] = {
        {"src", "<img ", " width=\"20\" height=\"20\">"},
        {"alt", "<img ", " width=\"20\" height=\"20\">"},
        {"usemap", "<img ", ">"},
        {"background", "<table><tr><td ", ">cell</td></tr></table>"},
        {"href", "<a ", ">link</a>"},
        {"style", "<p ", ">styled</p>"},
        {"title", "<p ", ">titled</p>"},
        {"id", "<p ", ">with an id</p>"},
        {"class", "<p ", ">with a class</p>"},
        {"name", "<a ", ">named</a>"},
        {"data-cid", "<p ", ">with data</p>"},
        {"summary", "<table ", "><tr><td>summary</td></tr></table>"},
    };
    int image = 1;
    for (const auto& k : kinds) {
        for (const bool single : {true, false}) {
            const auto cid = "cid:c" + std::to_string(image) + "@x";
            const auto load = "background:url(" + host + "/" + std::to_string(image) + ")";
            const std::string value =
                single ? "\"" + cid + "' data-action=vko_multi_select_trash style=" + load + " q\""
                       : "'" + cid + "\" data-action=vko_reply style=" + load + " q'";
            rows.push_back({std::string(k.attribute) + (single ? " with '" : " with \""),
                            k.before + std::string(k.attribute) + "=" + value + k.after});
            ++image;
        }
    }
    return rows;
}

// How many places of the rows show the honest image.
inline std::size_t honest_references(const std::vector<hostile_row>& rows) {
    std::size_t count = 0;
    for (const auto& row : rows)
        for (auto at = row.html.find("cid:c0@x"); at != std::string::npos;
             at = row.html.find("cid:c0@x", at + 1))
            ++count;
    return count;
}

// How many inline images the rows refer to ("cid:c0@x" up to this less one).
inline int hostile_images(const std::vector<hostile_row>& rows) {
    int count = 1;
    for (const auto& row : rows)
        for (std::size_t at = row.html.find("cid:c"); at != std::string::npos;
             at = row.html.find("cid:c", at + 1))
            count = std::max(count, std::stoi(row.html.substr(at + 5)) + 1);
    return count;
}

// The rows as one multipart/related message with an inline image for each
// reference.
inline std::string hostile_related_mail(const std::vector<hostile_row>& rows) {
    std::string html = "<html><head><title>hostile</title></head><body>";
    for (const auto& row : rows) html += "<div>" + row.html + "</div>\r\n";
    html += "</body></html>";
    std::string eml =
        "From: Mallory <mallory@example.org>\r\nTo: Ann Lee <ann@example.org>\r\n"
        "Subject: Hostile page\r\nMessage-ID: <hostile@example.org>\r\n"
        "Date: Wed, 31 Jan 2024 13:00:00 +0000\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
        "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
        html + "\r\n";
    for (int i = 0; i < hostile_images(rows); ++i)
        eml += "--rel\r\nContent-Type: image/png\r\nContent-ID: <c" + std::to_string(i) +
               "@x>\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
               pixel_png_base64 + "\r\n";
    return eml + "--rel--\r\n";
}

// Files the mail the way synchronisation does, with the file of every inline
// image in place.
inline std::shared_ptr<VKOMessage> import_mail(platform::entity::transaction& tx,
                                               const std::shared_ptr<VKOAccount>& account,
                                               const std::string& eml, const gmail_fixture& f) {
    auto gm = gmail_message(eml, f);
    // Gmail gives an inline picture an attachment id too.
    int n = 0;
    for (auto* part : VKOMessageUtility::flatten_parts(gm["payload"])) {
        auto& body = const_cast<nlohmann::json*>(part)->at("body");
        if (part->value("mimeType", "") == "image/png" && !body.contains("attachmentId"))
            body["attachmentId"] = "inline-" + std::to_string(n++);
    }
    auto m = VKOMessageUtility::create_or_update_message(gm, account, nullptr, tx);
    if (!m) return m;
    gsize size = 0;
    std::unique_ptr<guchar, decltype(&g_free)> pixel(g_base64_decode(pixel_png_base64, &size),
                                                     g_free);
    for (const auto& a : m->attachments()) {
        if (a->downloaded() == 1) continue;
        platform::write_file_atomically(
            VKOPathUtility::attachment_file_path(*a),
            std::string(reinterpret_cast<const char*>(pixel.get()), size));
        a->set_downloaded(1);
    }
    return m;
}

}  // namespace kova_test
