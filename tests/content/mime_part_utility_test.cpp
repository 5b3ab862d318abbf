#include "content/mime_part_utility.h"

#include <gtest/gtest.h>

#include "platform/mime/mime_support.h"

namespace {

using platform::mime::object_ptr;

object_ptr<GMimeMessage> parse_message(const std::string& text) {
    platform::mime::ensure_initialized();
    object_ptr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    object_ptr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return object_ptr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

std::vector<std::string> types(const std::vector<GMimeObject*>& parts) {
    std::vector<std::string> out;
    for (auto part : parts) {
        gchar* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(part));
        out.push_back(type);
        g_free(type);
    }
    return out;
}

TEST(MimePartUtility, LeavesInDocumentOrder) {
    auto message = parse_message(
        "Content-Type: multipart/mixed; boundary=a\r\n\r\n"
        "--a\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
        "--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--b--\r\n"
        "--a\r\nContent-Type: image/png\r\n\r\npng\r\n"
        "--a\r\nContent-Type: message/rfc822\r\n\r\n"
        "Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\nContent-Type: "
        "text/plain\r\n\r\nin\r\n--c--\r\n"
        "--a--\r\n");
    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    EXPECT_EQ(types(VKOMimePartUtility::parts_with_mime_type(top)),
              (std::vector<std::string>{"text/plain", "text/html", "image/png", "message/rfc822"}));
    EXPECT_EQ(types(VKOMimePartUtility::parts_with_mime_type(top, "TEXT/HTML")),
              (std::vector<std::string>{"text/html"}));

    auto single = parse_message("Content-Type: text/plain\r\n\r\nbody\r\n");
    EXPECT_TRUE(VKOMimePartUtility::parts_with_mime_type(g_mime_message_get_mime_part(single.get()))
                    .empty());
}

}  // namespace
