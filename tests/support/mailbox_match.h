// Whether the local copy of one account equals its mailbox at the loopback
// fake of Gmail, thread by thread and message by message: the same threads
// holding the same messages, each message in the folders of its labels with
// the flags those labels imply, and each folder's thread list naming every
// thread that has a message there by its newest such message. Labels the
// store keeps no folder for (categories, chats) are not compared. Composer
// drafts are the store's own and are left out.
//
// Header-only: the test programs that use it link kova_store and
// kova_fake_google. Call it when no sync or action is running, e.g.
// EXPECT_TRUE(store_matches_fake(*store_, fake, "ann@example.com")).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/entity/predicate.h"
#include "platform/entity/stack.h"
#include "store/model/model.h"
#include "tests/fake_google/fake/server.h"

namespace kova_test {

namespace mailbox_match_detail {

struct message_view {
    std::string thread;
    std::set<std::string> labels;
    bool unread = false, starred = false, trash = false, spam = false;
    std::int64_t date = 0;  // the store's own date, seconds; 0 at the fake
};

// thread id -> (message id -> message)
using mailbox_view = std::map<std::string, std::map<std::string, message_view>>;
// label -> (thread id -> the message its list row names)
using lists_view = std::map<std::string, std::map<std::string, std::string>>;

inline std::string joined(const std::set<std::string>& s) {
    std::string out;
    for (const auto& x : s) out += (out.empty() ? "" : ",") + x;
    return "{" + out + "}";
}

inline std::int64_t seconds(const std::optional<platform::entity::date>& d) {
    return d ? std::chrono::duration_cast<std::chrono::seconds>(d->time_since_epoch()).count() : 0;
}

struct store_side {
    std::set<std::string> folder_labels;
    mailbox_view mailbox;
    lists_view lists;
};

inline store_side read_store(platform::entity::stack& store, const std::string& mail) {
    using platform::entity::key;
    store_side out;
    store.perform_write_and_wait([&](platform::entity::transaction& tx) {
        auto account = tx.fetch_one<VKOAccount>(key("mail") == mail);
        if (!account) return;
        for (auto& f : account->folders())
            if (auto label = f->gmailLabelId();
                label && !label->empty() && f->folderType() != raw_value(folder_type::all_mail))
                out.folder_labels.insert(*label);
        for (auto& m : tx.fetch<VKOMessage>(key("account") == account && key("local_draft") == 0)) {
            auto id = m->gmailMessageId();
            if (!id || m->local_deleted_draft() != 0) continue;
            message_view v;
            v.thread = m->gmailThreadId().value_or("");
            for (auto& f : m->folders())
                if (auto label = f->gmailLabelId()) v.labels.insert(*label);
            v.unread = m->unread() != 0;
            v.starred = m->starred() != 0;
            v.trash = m->trash() != 0;
            v.spam = m->spam() != 0;
            v.date = seconds(m->date());
            out.mailbox[v.thread][*id] = std::move(v);
        }
        for (auto& row : tx.fetch<VKOThreadSort>(key("folder.account") == account)) {
            auto folder = row->folder();
            auto thread = row->thread();
            auto message = row->message();
            if (!folder || !thread || row->action_removed() != 0) continue;
            auto label = folder->gmailLabelId();
            if (!label || !out.folder_labels.count(*label)) continue;
            out.lists[*label][thread->gmailThreadId().value_or("")] =
                message ? message->gmailMessageId().value_or("") : "";
        }
    });
    return out;
}

inline mailbox_view read_fake(fake_google::fake_server& fake, const std::string& mail,
                              const std::set<std::string>& folder_labels) {
    return fake.with_state([&](fake_google::fake_state& state) {
        mailbox_view out;
        auto& box = state.account(mail);
        fake_google::list_request all;
        all.include_spam_trash = true;
        all.max_results = box.message_count() + 1;
        for (const auto* thread : box.list_threads(all).items)
            for (const auto& id : thread->message_ids) {
                const auto& m = box.message(id);
                message_view v;
                v.thread = thread->id;
                for (const auto& l : m.label_ids)
                    if (folder_labels.count(l)) v.labels.insert(l);
                v.unread = m.has_label("UNREAD");
                v.starred = m.has_label("STARRED");
                v.trash = m.has_label("TRASH");
                v.spam = m.has_label("SPAM");
                out[thread->id][id] = std::move(v);
            }
        return out;
    });
}

}  // namespace mailbox_match_detail

inline ::testing::AssertionResult store_matches_fake(platform::entity::stack& store,
                                                     fake_google::fake_server& fake,
                                                     const std::string& mail) {
    using namespace mailbox_match_detail;
    auto local = read_store(store, mail);
    auto remote = read_fake(fake, mail, local.folder_labels);
    std::ostringstream diff;

    for (const auto& [thread, messages] : remote)
        if (!local.mailbox.count(thread)) diff << "thread " << thread << " missing locally\n";
    for (const auto& [thread, messages] : local.mailbox) {
        auto found = remote.find(thread);
        if (found == remote.end()) {
            diff << "thread " << thread << " kept locally, gone from Gmail (" << messages.size()
                 << " messages)\n";
            continue;
        }
        for (const auto& [id, m] : found->second)
            if (!messages.count(id)) diff << "message " << id << " of " << thread << " missing\n";
        for (const auto& [id, m] : messages) {
            auto gmail = found->second.find(id);
            if (gmail == found->second.end()) {
                diff << "message " << id << " of " << thread << " kept, gone from Gmail\n";
                continue;
            }
            const auto& g = gmail->second;
            if (m.labels != g.labels)
                diff << "message " << id << " labels " << joined(m.labels) << ", Gmail "
                     << joined(g.labels) << "\n";
            auto flag = [&](const char* name, bool here, bool there) {
                if (here != there)
                    diff << "message " << id << " " << name << " " << here << ", Gmail " << there
                         << "\n";
            };
            flag("unread", m.unread, g.unread);
            flag("starred", m.starred, g.starred);
            flag("trash", m.trash, g.trash);
            flag("spam", m.spam, g.spam);
        }
    }

    // Each folder's list: the threads with a message there, each named by
    // its newest such message (by the store's dates, which the list sorts by).
    for (const auto& label : local.folder_labels) {
        std::map<std::string, std::set<std::string>> expected;  // thread -> acceptable messages
        for (const auto& [thread, messages] : remote) {
            auto stored = local.mailbox.find(thread);
            std::int64_t newest = -1;
            std::set<std::string> best;
            for (const auto& [id, g] : messages) {
                if (!g.labels.count(label)) continue;
                std::int64_t date = 0;
                if (stored != local.mailbox.end())
                    if (auto s = stored->second.find(id); s != stored->second.end())
                        date = s->second.date;
                if (date > newest) best.clear(), newest = date;
                if (date == newest) best.insert(id);
            }
            if (!best.empty()) expected[thread] = best;
        }
        const auto& rows = local.lists[label];
        for (const auto& [thread, acceptable] : expected) {
            auto row = rows.find(thread);
            if (row == rows.end())
                diff << label << " list lacks thread " << thread << "\n";
            else if (!acceptable.count(row->second))
                diff << label << " list names " << row->second << " for thread " << thread
                     << ", not its newest message there " << joined(acceptable) << "\n";
        }
        for (const auto& [thread, message] : rows)
            if (!expected.count(thread))
                diff << label << " list shows thread " << thread << " (message " << message
                     << "), which Gmail has not there\n";
    }

    auto text = diff.str();
    if (text.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "store of " << mail << " differs from Gmail:\n" << text;
}

}  // namespace kova_test
