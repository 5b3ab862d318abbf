// Attachment downloads against the loopback fake of Gmail: what is
// requested, what is stored when one attachment fails, and the manager's
// queue.
#include <gtest/gtest.h>

#include <mutex>

#include "content/attachment_download.h"
#include "content/attachment_manager.h"
#include "tests/content/fake_gmail_fixture.h"
#include "tests/support/main_loop.h"

namespace kova_test {
namespace {

// Runs attachment downloads end to end: add() puts the same message into the fake server and the
// local store, an operation or the manager fetches its files, and the tests then compare the
// stored rows with the requests in the fake's journal. The link between the two sides is the
// attachment id, which add() copies from the fake into each row or replaces to make one download
// fail. Tests load the message again in a later transaction through its entity and row id before
// they build a shadow or check results.
const std::string mail = "ann@example.com";

// The data goes in without a transfer encoding, so it must not hold a line starting with the
// boundary "--b". An empty list gives a mail with just the text part.
std::string eml_with(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string eml = "From: Ann <ann@example.org>\r\nTo: " + mail +
                      "\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                      "Content-Type: text/plain\r\n\r\nsee attached\r\n";
    for (const auto& [name, data] : files)
        eml += "--b\r\nContent-Type: application/octet-stream; name=\"" + name +
               "\"\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n" + data +
               "\r\n";
    return eml + "--b--\r\n";
}

class AttachmentDownloadTest : public FakeGmailTest {
  protected:
    // A message at the fake and in the store with one row per file; rows
    // named in `unknown` carry an attachment id the fake does not know.
    std::shared_ptr<VKOMessage> add(const std::vector<std::pair<std::string, std::string>>& files,
                                    const std::set<std::string>& unknown = {},
                                    bool downloaded = false) {
        // Attachment ids are made by the fake when it takes the message, so they are collected
        // here by file name for the rows below. Names must differ within one message, or the last
        // id would stand for both files.
        auto [id, ids] = fake.with_state([&](fake_google::fake_state& s) {
            auto& m = s.account(mail).insert_message(eml_with(files), {"INBOX"});
            std::map<std::string, std::string> by_name;
            fake_google::for_each_part(const_cast<fake_google::mime_part&>(m.parsed.payload),
                                       [&](fake_google::mime_part& p) {
                                           // Parts without an attachment id, such as the text
                                           // body, get no entry.
                                           if (!p.attachment_id.empty())
                                               by_name[p.filename] = p.attachment_id;
                                       });
            return std::pair{m.id, by_name};
        });
        std::shared_ptr<VKOMessage> row;
        write([&](transaction& tx) {
            row = message(tx, id, 0, "files", "");
            row->set_gmailMessageId(id);
            for (const auto& [name, data] : files) {
                auto a = tx.insert<VKOAttachment>();
                a->set_name(name);
                a->set_external(1);
                a->set_downloaded(downloaded ? 1 : 0);
                // For "two.bin" in `unknown` the row asks for "unknown-two.bin", an id the fake
                // has not issued, so that request fails while its neighbours can succeed.
                a->set_gmailAttachmentId(unknown.count(name) ? "unknown-" + name : ids[name]);
                a->set_message(row);
            }
        });
        return row;
    }

    // Counts from the start of the journal, so a test with several steps sees their sum.
    std::size_t attachment_requests() {
        std::size_t n = 0;
        for (const auto& e : fake.journal().entries())
            if (e.path.find("/attachments/") != std::string::npos) ++n;
        return n;
    }
};

TEST_F(AttachmentDownloadTest, NothingToFetchSendsNothing) {
    auto message = add({{"a.bin", "AAA"}, {"b.bin", "BBB"}}, {}, true);
    // Runs the thread operation first and the message operation second on the same stored message.
    for (bool thread : {true, false}) {
        std::shared_ptr<VKOBaseOperation> op;
        write([&](transaction& tx) {
            auto row = std::static_pointer_cast<VKOMessage>(
                tx.object_with_id(message->entity(), message->row_id()));
            if (thread) {
                auto t = std::make_shared<VKOAttachmentsThreadOperation>();
                t->thread_shadow = std::make_shared<VKOThreadShadow>(row->thread());
                op = t;
            } else {
                auto m = std::make_shared<VKOAttachmentsMessageOperation>();
                m->message_shadow = std::make_shared<VKOMessageShadow>(row);
                // add() marks its rows external, so this filter matches none of them, and the
                // empty result expected below has to hold even with force set.
                m->filter_type = attachment_type_filter::not_external;
                m->force = true;
                op = m;
            }
        });
        run_operation(op);
        EXPECT_FALSE(op->error());
        auto result = op->result_as<VKOAttachmentShadowList>();
        // Nothing to do is a success with an empty list, unlike a failure, which leaves no result
        // at all.
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->empty());
    }
    EXPECT_EQ(attachment_requests(), 0u);
}

TEST_F(AttachmentDownloadTest, TheSecondOfThreeFailsTheOthersAreStored) {
    auto message = add({{"one.bin", "first file"}, {"two.bin", "second"}, {"three.bin", "third"}},
                       {"two.bin"});
    auto op = std::make_shared<VKOAttachmentsMessageOperation>();
    write([&](transaction& tx) {
        op->message_shadow =
            std::make_shared<VKOMessageShadow>(std::static_pointer_cast<VKOMessage>(
                tx.object_with_id(message->entity(), message->row_id())));
    });
    run_operation(op);
    // One failed file fails the whole operation and withholds its result, yet the files that did
    // arrive stay stored, as the checks below show.
    ASSERT_TRUE(op->error());
    EXPECT_FALSE(op->result().has_value());
    // Three requests mean that the failure of the second file did not keep the third from being
    // asked for.
    EXPECT_EQ(attachment_requests(), 3u);
    write([&](transaction& tx) {
        auto row = std::static_pointer_cast<VKOMessage>(
            tx.object_with_id(message->entity(), message->row_id()));
        EXPECT_EQ(row->attachmentDownloadedCount(), 2);
        for (const auto& a : row->attachments()) {
            const bool stored = a->name() != "two.bin";
            EXPECT_EQ(a->downloaded(), stored ? 1 : 0) << *a->name();
            // The failed row has no file to compare, so the path is read just for the two stored
            // ones.
            if (stored) {
                EXPECT_EQ(read(VKOPathUtility::attachment_file_path(*a)),
                          a->name() == "one.bin" ? "first file" : "third");
            }
        }
    });
}

TEST_F(AttachmentDownloadTest, TheManagerRunsMessageDownloadsOneAfterAnother) {
    auto first = add({{"a.bin", "AAAA"}, {"b.bin", "BBBB"}});
    auto second = add({{"c.bin", "CCCC"}});
    VKOAttachmentManager manager;
    // Guards the two lists, which the callbacks fill while the test polls them.
    std::mutex mutex;
    std::vector<std::string> done;
    std::vector<std::size_t> sizes;
    write([&](transaction& tx) {
        for (auto& [m, name] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
            auto row =
                std::static_pointer_cast<VKOMessage>(tx.object_with_id(m->entity(), m->row_id()));
            // Both downloads are queued within one transaction. The callbacks refer to locals of
            // this test, so the test has to wait for both before it returns.
            manager.fetch_message_attachments(row, attachment_type_filter::all, false,
                                              [&, name = std::string(name)](auto list, auto error) {
                                                  std::lock_guard lock(mutex);
                                                  done.push_back(name + (error ? " error" : ""));
                                                  // 99 stands for a missing list, so it cannot be
                                                  // mistaken for the expected sizes 2 and 1.
                                                  sizes.push_back(list ? list->size() : 99);
                                              });
        }
    });
    ASSERT_TRUE(run_until([&] {
        std::lock_guard lock(mutex);
        return done.size() == 2;
    }));
    EXPECT_EQ(done, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1}));
    // The second download's request came after both of the first's.
    std::vector<std::string> paths;
    for (const auto& e : fake.journal().entries())
        if (e.path.find("/attachments/") != std::string::npos) paths.push_back(e.path);
    // Two files of the first message and one of the second make three requests; a missing or
    // repeated one would shift the index used below.
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_NE(paths[2].find(*second->gmailMessageId()), std::string::npos);

    // A message whose snapshot cannot be made still releases the caller.
    std::optional<VKOError> refused;
    manager.fetch_message_attachments(nullptr, attachment_type_filter::all, false,
                                      [&](auto, auto error) { refused = error; });
    // Checked without waiting, so the callback has to run before fetch_message_attachments
    // returns.
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->is(operation_error::missing_operation));
}

}  // namespace
}  // namespace kova_test
