/*
 * Runs the preference store against a real folder and checks what it keeps in memory, announces
 * and writes to disk. Tests follow one path: load a folder, call set, drain the store's queues
 * with settle, then look at the recorded notifications, at the file as libplist parses it, or at a
 * second store loaded from the same folder. Set finishes its work on other queues, so nothing
 * about the file or the notifications may be checked before settle returns. The log helpers share
 * one process-wide logger, while each fixture test gets its own folder and its own list of
 * notifications.
 */
#include "Core/preferences/preference_data.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <spdlog/sinks/null_sink.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "Core/logging/logger.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace {

// The lines the process has logged so far; the first call sets the shared
// logger up in a folder of the test's own.
std::string log_text() {
    // Static because opts carries only its address, which has to stay valid for as long as the
    // logger may use it.
    static platform::user_defaults defaults(kova_test::test_root() / "log-defaults.json");
    // A static initialiser runs once per process, so later calls skip the setup and go straight to
    // reading the files.
    static const bool ready = [] {
        VKOLogger::options opts;
        opts.defaults = &defaults;
        opts.log_folder = kova_test::test_root() / "Logs";
        opts.system_log = std::make_shared<spdlog::sinks::null_sink_mt>();
        VKOLogger::shared().setup(VKOEnvironment::dev, opts);
        return true;
    }();
    (void)ready;
    // Lines may still sit in a buffer; without the flush the files could lack what the caller has
    // just caused.
    VKOLogger::shared().flush();
    std::string text;
    for (const auto& file : VKOLogger::shared().fileLogger()->log_files()) {
        text += platform::read_file(file);
    }
    return text;
}

// What the process logged while `action` ran.
template <typename F>
std::string logged_during(F&& action) {
    // Only the length is remembered, so this relies on the log text growing at its end. If the
    // text became shorter than this while the action ran, substr would throw std::out_of_range.
    const std::size_t before = log_text().size();
    action();
    return log_text().substr(before);
}

// What observers of one store heard.
struct heard {
    std::string name;
    std::any info;  // "pref_info", empty when absent
    bool on_save_queue = false;
    // Tells a notification without the entry from one whose entry holds an empty std::any, since
    // info looks the same in both cases.
    bool has_info = false;
};

class PreferenceData : public testing::Test {
  protected:
    void SetUp() override {
        // The running test's name is part of the path, so tests of this fixture never see each
        // other's preference file. Leftovers of an earlier run are removed first, because a stale
        // file would turn a first start into a restart.
        folder_ = kova_test::test_root() / "tmp" /
                  testing::UnitTest::GetInstance()->current_test_info()->name() / "Preferences";
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        file_ = folder_ / "preference.plist";
    }

    // Records the notifications `store` posts under `name`.
    platform::observer_token listen(VKOPreferenceData& store, const std::string& name) {
        // Registers for this store as sender, so other stores alive in the same test are not
        // recorded. The callback keeps references to the fixture and the store; tests declare the
        // token after the store, so it is destroyed first.
        return platform::notification_center::default_center().add_observer(
            name, &store, [this, &store](const platform::notification& n) {
                // The callback runs on one of the store's queues while the test body runs on its
                // own thread, hence the lock around the shared list.
                std::lock_guard lock(mutex_);
                heard h{n.name, {}, store.queue_save.is_current(), false};
                if (auto it = n.user_info.find("pref_info"); it != n.user_info.end()) {
                    h.info = it->second;
                    h.has_info = true;
                }
                heard_.push_back(std::move(h));
            });
    }

    // Waits until every set made so far is stored, announced and saved.
    static void settle(VKOPreferenceData& store) {
        // Each sync returns once the work queued there before it has run. The order matters: a set
        // passes through queue before its notification and save run on queue_save, so draining
        // queue_save first could return before that work had arrived there.
        store.queue.sync([] {});
        store.queue_save.sync([] {});
        store.queue_noty.sync([] {});
    }

    // Returns a copy, so a test can go through the result without holding the lock.
    std::vector<heard> heard_copy() {
        std::lock_guard lock(mutex_);
        return heard_;
    }

    std::string file_text() const {
        std::ifstream in(file_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The file parsed by libplist itself: it must be an XML property list with
    // a dictionary at its root.
    plist_t parse_file() const {
        const std::string xml = file_text();
        // With a start position of 0, rfind can match only at the very beginning, which makes this
        // a "starts with" check.
        EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << "not the XML form";
        plist_t root = nullptr;
        plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
        EXPECT_NE(root, nullptr);
        if (root) {
            EXPECT_EQ(plist_get_node_type(root), PLIST_DICT);
        }
        // The caller owns the tree and must release it with plist_free. The checks above do not
        // stop the test, so the result can be null and callers have to test it before use.
        return root;
    }

    fs::path folder_;
    fs::path file_;
    std::mutex mutex_;
    std::vector<heard> heard_;
};

// The keys that load gives a default. The tests use the number of entries, nine, to work out the
// exact size of the saved dictionary, so a new default has to be added here as well.
const char* const kRegistered[] = {
    "pref_notification_sound", "pref_mark_as_read",     "pref_open_link_in_bg",
    "pref_send_and_archive",   "pref_always_reply_all", "pref_auto_load_remote_images",
    "pref_show_icons",         "pref_default_sender",   "pref_global_reply",
};

}  // namespace

// Defaults live in memory only until something is set: after load and a full settle there is still
// no file. A key without a default, such as pref_last_sender, gives an empty result from both get
// and get_string rather than an empty string.
TEST_F(PreferenceData, FirstStartRegistersDefaultsWithoutWritingTheFile) {
    VKOPreferenceData store;
    store.load(folder_.string());
    EXPECT_EQ(store.path(), file_.string());
    EXPECT_EQ(store.get_int("pref_mark_as_read"), 0);
    EXPECT_EQ(store.get_int("pref_notification_sound"), 1);
    EXPECT_EQ(store.get_int("pref_auto_load_remote_images"), 1);
    EXPECT_EQ(store.get_string("pref_default_sender"), "pref_selected_accont");
    EXPECT_EQ(store.get_string("pref_global_reply"), "pref_selected_accont");
    EXPECT_FALSE(store.get("pref_last_sender").has_value());
    EXPECT_EQ(store.get_string("pref_last_sender"), std::nullopt);
    settle(store);
    EXPECT_FALSE(fs::exists(file_));
}

// One set saves the whole dictionary, defaults included. pref_last_sender has no default, so the
// file holds 9 + 1 = 10 entries.
TEST_F(PreferenceData, FirstSetWritesEveryValueAsAnXmlPropertyList) {
    VKOPreferenceData store;
    store.load(folder_.string());
    store.set("pref_last_sender", std::string("me@example.com"));
    settle(store);

    plist_t root = parse_file();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(plist_dict_get_size(root), std::size(kRegistered) + 1);
    for (const char* key : kRegistered) EXPECT_NE(plist_dict_get_item(root, key), nullptr) << key;
    plist_t sender = plist_dict_get_item(root, "pref_last_sender");
    ASSERT_NE(sender, nullptr);
    // The libplist compare functions return 0 for equal, as strcmp does.
    EXPECT_EQ(plist_string_val_compare(sender, "me@example.com"), 0);
    plist_t sound = plist_dict_get_item(root, "pref_notification_sound");
    ASSERT_EQ(plist_get_node_type(sound), PLIST_UINT);  // integers are numbers
    EXPECT_EQ(plist_uint_val_compare(sound, 1), 0);
    plist_free(root);
    // The file holds mail addresses, so other users of the machine must not be able to read it.
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::others_read, fs::perms::none);
}

TEST_F(PreferenceData, SetAnnouncesTheNewValueOnTheSaveQueueThenSaves) {
    VKOPreferenceData store;
    store.load(folder_.string());
    // Must be registered before the set, as the notification may go out at any moment after it.
    auto token = listen(store, "pref_show_icons");
    store.set("pref_show_icons", 1);
    // A get right after the set already sees it.
    EXPECT_EQ(store.get_int("pref_show_icons"), 1);
    settle(store);

    const auto got = heard_copy();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "pref_show_icons");
    ASSERT_TRUE(got[0].has_info);
    // The pointer form of any_cast gives null on a wrong type instead of throwing. The value was
    // set as a plain int, so this shows that observers receive the converted value and not the one
    // passed in.
    ASSERT_NE(std::any_cast<std::int64_t>(&got[0].info), nullptr) << "integers arrive as int64";
    EXPECT_EQ(std::any_cast<std::int64_t>(got[0].info), 1);
    EXPECT_TRUE(got[0].on_save_queue);

    plist_t root = parse_file();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(plist_uint_val_compare(plist_dict_get_item(root, "pref_show_icons"), 1), 0);
    plist_free(root);
}

// Quick sets of one key are not merged into one notification. The first value, 0, equals the
// registered default and is announced all the same, so a set that changes nothing still counts.
TEST_F(PreferenceData, EachSetIsOneNotificationInCallOrder) {
    VKOPreferenceData store;
    store.load(folder_.string());
    auto token = listen(store, "pref_mark_as_read");
    for (int i = 0; i < 20; ++i) store.set("pref_mark_as_read", i % 5);
    settle(store);
    const auto got = heard_copy();
    ASSERT_EQ(got.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(std::any_cast<std::int64_t>(got[i].info), i % 5);

    VKOPreferenceData reread;
    reread.load(folder_.string());
    // The last round has i = 19, and 19 % 5 = 4 is what the file must hold.
    EXPECT_EQ(reread.get_int("pref_mark_as_read"), 19 % 5);
}

// An empty key is dropped with a log line. The listener uses the empty name because that is what
// such a set would post under if it got through.
TEST_F(PreferenceData, EmptyKeyChangesPostsAndWritesNothing) {
    VKOPreferenceData store;
    store.load(folder_.string());
    auto token = listen(store, "");
    const std::string log = logged_during([&] {
        store.set("", 1);
        settle(store);
    });
    EXPECT_NE(log.find("preference set void"), std::string::npos) << log;
    EXPECT_TRUE(heard_copy().empty());
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_FALSE(store.get("").has_value());
}

TEST_F(PreferenceData, ValuesReadBackAfterARestart) {
    {
        // The inner scope destroys the first store before the second loads, so the values can only
        // come from the file.
        VKOPreferenceData first;
        first.load(folder_.string());
        first.set("pref_notification_sound", 0);
        first.set("pref_default_sender", std::string("pref_ask"));
        // The name mixes a three-byte UTF-8 dash with characters that XML has to escape, so it
        // covers both the encoding and the escaping.
        first.set("pref_composer_font_name",
                  std::string("Helvetica Neue \xe2\x80\x94 <Bold> & co"));
        first.set("pref_composer_font_size", 13.5);
        first.set("pref_last_sender", "work@example.com");
        first.set("pref_negative", -7);
        settle(first);
    }
    VKOPreferenceData second;
    second.load(folder_.string());
    EXPECT_EQ(second.get_int("pref_notification_sound"), 0);  // the stored 0 beats the default
    EXPECT_EQ(second.get_string("pref_default_sender"), "pref_ask");
    EXPECT_EQ(second.get_string("pref_composer_font_name"),
              "Helvetica Neue \xe2\x80\x94 <Bold> & co");
    const std::any size = second.get("pref_composer_font_size");
    // The type must survive too: a real number has to come back as a double. The exact comparison
    // below is sound because 13.5 has an exact binary form.
    ASSERT_NE(std::any_cast<double>(&size), nullptr);
    EXPECT_EQ(std::any_cast<double>(size), 13.5);
    EXPECT_EQ(second.get_string("pref_last_sender"), "work@example.com");
    EXPECT_EQ(second.get_int("pref_negative"), -7);
    EXPECT_EQ(second.get_string("pref_global_reply"), "pref_selected_accont");
}

TEST_F(PreferenceData, AStoredZeroIsKeptOverTheRegisteredDefault) {
    // The temporary stream closes at the end of this statement, so the text is on disk before load
    // reads it.
    std::ofstream(file_) << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>pref_notification_sound</key><integer>0</integer>
  <key>pref_mark_as_read</key><integer>9</integer>
</dict></plist>)";
    VKOPreferenceData store;
    store.load(folder_.string());
    EXPECT_EQ(store.get_int("pref_notification_sound"), 0);
    EXPECT_EQ(store.get_int("pref_mark_as_read"), 9);  // kept as stored; readers treat it as 0
}

// A hand-edited file may hold dates and UIDs, which no preference reads: the
// next save writes them back as they were, alone, in an array and in a
// dictionary, and the values around them are read as before.
TEST_F(PreferenceData, DatesAndUidsOfAHandEditedFileOutliveTheNextSave) {
    // The dictionary with the single key CF$UID is how an XML property list spells a UID; libplist
    // turns it into a node of its own type.
    std::ofstream(file_) << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>user_last_opened</key><date>2024-03-05T10:20:30Z</date>
  <key>user_uid</key><dict><key>CF$UID</key><integer>42</integer></dict>
  <key>user_list</key><array><string>first</string><date>2020-01-02T03:04:05Z</date></array>
  <key>user_group</key><dict><key>n</key><integer>3</integer><key>when</key><date>2021-06-07T08:09:10Z</date></dict>
  <key>pref_mark_as_read</key><integer>2</integer>
</dict></plist>)";
    // What libplist reads from the file as it stands, entry by entry.
    const auto entries = [&] {
        std::map<std::string, std::string> out;
        plist_t root = parse_file();
        if (!root) return out;
        for (const char* key : {"user_last_opened", "user_uid", "user_list", "user_group"}) {
            plist_t item = plist_dict_get_item(root, key);
            char* xml = nullptr;
            std::uint32_t length = 0;
            if (item) plist_to_xml(item, &xml, &length);
            out[key] = xml ? std::string(xml, length) : "missing";
            if (xml) plist_to_xml_free(xml);
        }
        plist_free(root);
        return out;
    };
    const auto before = entries();
    // Without this check, an entry absent both before and after the save would compare as equal.
    for (const auto& [key, xml] : before) ASSERT_NE(xml, "missing") << key;
    {
        VKOPreferenceData store;
        store.load(folder_.string());
        EXPECT_EQ(store.get_int("pref_mark_as_read"), 2);
        store.set("pref_last_sender", std::string("ann@example.com"));
        settle(store);
    }
    EXPECT_EQ(entries(), before);
    // A second round starts from the file the store wrote itself, so entries that survive one save
    // but not a reload of the result would be noticed.
    VKOPreferenceData again;
    again.load(folder_.string());
    EXPECT_EQ(again.get_string("pref_last_sender"), "ann@example.com");
    again.set("pref_mark_as_read", 4);
    settle(again);
    EXPECT_EQ(entries(), before);
}

// Covers text that is no property list, a document cut off in the middle, a root that is an array,
// and an empty file. Loading each one must leave the defaults in force.
TEST_F(PreferenceData, ADamagedFileReadsEmptyAndIsRewrittenOnTheNextSet) {
    const char* damaged[] = {
        "not a property list at all",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>pref_show_icons</key>",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array></plist>",
        "",
    };
    for (const char* contents : damaged) {
        // Each round overwrites the valid file that the round before has saved.
        std::ofstream(file_, std::ios::trunc) << contents;
        VKOPreferenceData store;
        store.load(folder_.string());
        EXPECT_EQ(store.get_int("pref_show_icons"), 0) << contents;
        EXPECT_EQ(store.get_int("pref_notification_sound"), 1) << contents;
        store.set("pref_open_link_in_bg", 1);
        settle(store);
        plist_t root = parse_file();
        ASSERT_NE(root, nullptr) << contents;
        // The key being set already has a default, so the size stays at nine; anything more would
        // have come from the damaged file.
        EXPECT_EQ(plist_dict_get_size(root), std::size(kRegistered)) << contents;
        EXPECT_EQ(plist_uint_val_compare(plist_dict_get_item(root, "pref_open_link_in_bg"), 1), 0);
        plist_free(root);
    }
}

// A refused set must leave no trace: the old value stays, nothing is posted and no save fails. One
// bad value let into the dictionary would otherwise stand in the way of every later save, as the
// whole dictionary is written each time.
TEST_F(PreferenceData, AValueWithNoPropertyListFormIsRefusedAndSavingGoesOn) {
    struct opaque {};
    VKOPreferenceData store;
    store.load(folder_.string());
    store.set("pref_composer_font_name", std::string("Georgia"));
    settle(store);
    // Registered only after the first set has settled, so that the accepted "Georgia" is not
    // recorded and the list must stay empty.
    auto token = listen(store, "pref_composer_font_name");
    // In order: a type with no counterpart, a control character, bytes that are not UTF-8, a
    // number above the int64 range, an array with one bad element, and an empty std::any.
    const std::any refused[] = {
        opaque{},
        std::string("bell\x07"),
        std::string("\xff\xfe"),
        std::numeric_limits<std::uint64_t>::max(),
        preference_array{std::string("ok"), opaque{}},
        std::any(),
    };
    const std::string log = logged_during([&] {
        for (const auto& value : refused) store.set("pref_composer_font_name", value);
        // Keys end up as text in the file as well, so they have to meet the same rule as strings.
        store.set(std::string("pref_bad\x01key"), 1);
        settle(store);
    });
    EXPECT_NE(log.find("preference set refused pref_composer_font_name"), std::string::npos) << log;
    // A failed save logs this text. Its absence shows that the values were turned away before a
    // save was tried.
    EXPECT_EQ(log.find("save pref"), std::string::npos) << log;
    EXPECT_TRUE(heard_copy().empty());
    EXPECT_EQ(store.get_string("pref_composer_font_name"), "Georgia");

    // A valid set afterwards must reach the file together with the earlier font name.
    store.set("pref_composer_font_size", 12);
    settle(store);
    VKOPreferenceData reread;
    reread.load(folder_.string());
    EXPECT_EQ(reread.get_string("pref_composer_font_name"), "Georgia");
    EXPECT_EQ(reread.get_int("pref_composer_font_size"), 12);
}

// With no path, load logs the problem and registers no defaults. A later set still changes memory
// and notifies once, and the save that follows is logged as failed.
TEST_F(PreferenceData, WithoutAFolderTheStoreWorksInMemoryAndStillAnnounces) {
    VKOPreferenceData store;
    EXPECT_NE(logged_during([&] { store.load(std::nullopt); }).find("preference missing path"),
              std::string::npos);
    EXPECT_TRUE(store.path().empty());
    EXPECT_FALSE(store.get("pref_mark_as_read").has_value());  // no defaults either
    auto token = listen(store, "pref_show_icons");
    const std::string log = logged_during([&] {
        store.set("pref_show_icons", 1);
        settle(store);
    });
    EXPECT_NE(log.find("] save pref "), std::string::npos) << log;
    EXPECT_EQ(heard_copy().size(), 1u);
    EXPECT_EQ(store.get_int("pref_show_icons"), 1);
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(PreferenceData, AnUnwritableFolderKeepsTheValueInMemory) {
    VKOPreferenceData store;
    // The store does not create the folder it is given, so the save fails and is logged, while get
    // goes on returning the new value.
    store.load((folder_ / "missing").string());
    const std::string log = logged_during([&] {
        store.set("pref_show_icons", 1);
        settle(store);
    });
    EXPECT_NE(log.find("] save pref "), std::string::npos) << log;
    EXPECT_EQ(store.get_int("pref_show_icons"), 1);
    EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

// Needs no load: posting depends only on the queue and on the store's own address, which observers
// see as the sender.
TEST_F(PreferenceData, PostNotyPostsOnTheNotyQueueWithTheStoreAndNoInfo) {
    VKOPreferenceData store;
    bool on_noty = false;
    const void* object = nullptr;
    // Starts at a value the callback would not report, so a final 0 proves that it ran.
    std::size_t info_entries = 99;
    auto token = platform::notification_center::default_center().add_observer(
        std::string(VKOPreferenceData::pref_ordigno), &store, [&](const platform::notification& n) {
            on_noty = store.queue_noty.is_current();
            object = n.object;
            info_entries = n.user_info.size();
        });
    store.post_noty(VKOPreferenceData::pref_ordigno);
    // Waiting for the noty queue also makes it safe to read the three locals that the callback
    // writes from that queue.
    settle(store);
    EXPECT_TRUE(on_noty);
    EXPECT_EQ(object, &store);
    EXPECT_EQ(info_entries, 0u);
}

// Each of the four threads writes 0 to 24 under its own key, so whatever the interleaving, each
// key must end at 24. A lost update or a save of an older state after a newer one would leave a
// smaller number.
TEST_F(PreferenceData, ConcurrentSettersAllLandInTheFile) {
    VKOPreferenceData store;
    store.load(folder_.string());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i) store.set("pref_t" + std::to_string(t), i);
        });
    }
    // settle covers only sets already made, so every thread has to finish first.
    for (auto& t : threads) t.join();
    settle(store);
    VKOPreferenceData reread;
    reread.load(folder_.string());
    for (int t = 0; t < 4; ++t) EXPECT_EQ(reread.get_int("pref_t" + std::to_string(t)), 24);
}

// Uses no fixture and loads nothing, because the shared store lives on beyond this test and would
// keep any folder given to it.
TEST(PreferenceDataShared, OneInstanceWithTheNamedQueues) {
    auto& store = VKOPreferenceData::shared();
    EXPECT_EQ(&store, &VKOPreferenceData::shared());
    EXPECT_EQ(store.queue.label(), "preference");
    EXPECT_EQ(store.queue_save.label(), "preference_save");
    EXPECT_EQ(store.queue_noty.label(), "noty");
}
