// The page's messages and what they start: the dispatch order, the action
// requests, the menus, sender pictures, thread updates and the page left on
// screen for another selection; links and attachment exports.
#include <gtest/gtest.h>

#include <set>

#include "Core/config/config.h"
#include "composer/composer_info_bag.h"
#include "content/address_utility.h"
#include "content/html_render_utility.h"
#include "people/icon_fetch.h"
#include "people/icon_manager.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/notification_center.h"
#include "platform/layer/image.h"
#include "store/shadow/attachment_shadow.h"
#include "tests/mainwindow/detail_fixture.h"

namespace kova_test {
namespace {

using json = nlohmann::json;

// Gives the bridge tests an inbox and a generic folder that serves as a label, with the inbox
// selected so that commands which need a current folder find one. The members hold the rows made
// inside the write; the tests pass them through live() before comparing them with what the pane
// reports.
class DetailBridgeTest : public DetailTest {
  protected:
    void SetUp() override {
        DetailTest::SetUp();
        write([&](transaction& tx) {
            inbox_ = folder(account(tx), folder_type::inbox);
            label_ = folder(account(tx), folder_type::generic);
        });
        manager_->select_folder(live(inbox_), false);
    }
    // Flattens a menu into strings, a dash for a separator and the title for any other item, so
    // one comparison checks wording, order and grouping together.
    std::vector<std::string> titles(const platform::menu& menu) {
        std::vector<std::string> out;
        for (const auto& item : menu.items) out.push_back(item.separator ? "-" : item.title);
        return out;
    }
    std::shared_ptr<VKOFolder> inbox_, label_;
};

// nlohmann::json keeps object keys sorted, so the order in which a message is written here has no
// effect. Which key wins is decided by the handler: vko_star sorts after vko_reply and still goes
// first.
TEST_F(DetailBridgeTest, TheFirstKeyWithAUsableValueDecides) {
    auto messages = thread_of(2);
    auto thread = messages.front()->thread();
    show(thread);
    const auto star_id = page_id(messages[0]);

    pane_->handle_js_message(json::object());
    pane_->handle_js_message({{"vko_unknown", "x"}});
    pane_->handle_js_message({{"vko_tweet", 1}, {"mac_doc_ready", 1}});
    EXPECT_TRUE(ran_.empty());
    EXPECT_TRUE(performed_.empty());

    // A value that is not a string lets the next key act.
    pane_->handle_js_message({{"vko_label_select", 5}, {"vko_reply", "x"}});
    // A reply is asked for the whole thread, so threads is set and messages stays unset. The star
    // requests further down are the reverse: one message and no threads.
    ASSERT_EQ(ran_.size(), 1u);
    EXPECT_EQ(ran_[0]->action_type, vko_action_type::reply);
    EXPECT_EQ(ran_[0]->threads, std::vector{thread});
    EXPECT_FALSE(ran_[0]->messages);
    EXPECT_EQ(ran_[0]->current_folder, live(inbox_));

    // The star comes first; a message not on the page makes nothing happen.
    pane_->handle_js_message({{"vko_star", "m"}, {"vko_reply", "x"}});
    // The count stays at 1 because the star key holds a string and so claims the message, even
    // though no message on the page is called m. The reply beside it does not run as a fallback.
    EXPECT_EQ(ran_.size(), 1u);
    pane_->handle_js_message({{"vko_star", star_id}, {"vko_reply", "x"}});
    ASSERT_EQ(ran_.size(), 2u);
    EXPECT_EQ(ran_[1]->action_type, vko_action_type::mark_as_starred);
    EXPECT_EQ(ran_[1]->messages, std::vector{messages[0]});
    EXPECT_FALSE(ran_[1]->threads);
    // The handler picks starring or unstarring from the present state of the message. The row is
    // therefore starred in a write of its own, and the wait lasts until messages[0] shows it;
    // without the wait the next click could still ask for mark_as_starred.
    write([&](transaction& tx) {
        std::static_pointer_cast<VKOMessage>(
            tx.object_with_id(VKOMessage::entity_description(), messages[0]->row_id()))
            ->set_starred(1);
    });
    ASSERT_TRUE(run_until([&] { return messages[0]->starred() == 1; }));
    pane_->handle_js_message({{"vko_star", star_id}});
    EXPECT_EQ(ran_.back()->action_type, vko_action_type::mark_as_unstarred);

    // A label is named by its zguid unchanged, while the address and attachment ids used further
    // down have their dashes turned into underscores.
    pane_->handle_js_message({{"vko_label_remove", *live(label_)->zguid()}});
    EXPECT_EQ(ran_.back()->action_type, vko_action_type::modify_label);
    EXPECT_EQ(ran_.back()->threads, std::vector{thread});
    EXPECT_EQ(ran_.back()->folders_remove, std::vector{live(label_)});

    pane_->handle_js_message({{"vko_label_select", *live(label_)->zguid()}});
    EXPECT_EQ(manager_->my_selected_folder(), live(label_));
}

TEST_F(DetailBridgeTest, MultipleSelectionCommandsActOnTheListSelection) {
    auto a = thread_of(1, "a").front()->thread();
    auto b = thread_of(1, "b").front()->thread();
    auto c = thread_of(1, "c").front()->thread();
    // The two commands carry only true and no thread ids, so the threads have to come from the
    // selection. That is why the same three are given to the manager and to the pane, and why they
    // are expected back in that order.
    manager_->select_threads({a, b, c}, false);
    show(std::vector{a, b, c});
    pane_->handle_js_message({{"vko_multi_select_archive", true}});
    pane_->handle_js_message({{"vko_multi_select_trash", true}});
    ASSERT_EQ(performed_.size(), 2u);
    EXPECT_EQ(performed_[0].first, vko_action_type::archive);
    EXPECT_EQ(performed_[1].first, vko_action_type::trash);
    EXPECT_EQ(performed_[0].second.threads, (std::vector{a, b, c}));
}

// A command for a single thread needs both a shown thread and a selected folder, and each half of
// the test takes one of them away. First the inbox is selected but nothing is shown, then a thread
// is shown with no folder selected.
TEST_F(DetailBridgeTest, SingleThreadCommandsNeedTheWholeSelection) {
    auto m = thread_of(1).front();
    pane_->handle_js_message({{"vko_reply", "x"}});
    EXPECT_TRUE(ran_.empty());
    manager_->select_folder(nullptr, false);
    show(m->thread());
    pane_->handle_js_message({{"vko_reply", "x"}});
    EXPECT_TRUE(ran_.empty()) << "no folder to run it in";
}

// The page left on screen while the next selection's page is made, or after
// its render failed, must not act on the thread selected after it.
TEST_F(DetailBridgeTest, TheOldPageNeverActsOnTheNewSelection) {
    auto a = thread_of(2, "a");
    auto b = thread_of(2, "b");
    show(a.front()->thread());
    // With commit_loads off, the view records a load without putting the page on screen. The test
    // then decides through commit when the old page is replaced, or that it is not. The page of a
    // was the first load, so the second entry in loads is the page of b.
    view_->commit_loads = false;
    pane_->select_threads({b.front()->thread()});
    // The old page's buttons before the new page arrives.
    pane_->script_message("msg", {{"vko_reply", "x"}});
    pane_->script_message("msg", {{"vko_label_remove", *live(label_)->zguid()}});
    // Both messages come from the page of a while b is already selected. Letting them through
    // would reply to b, or take a label off it, on a click meant for a.
    EXPECT_TRUE(ran_.empty());
    ASSERT_TRUE(run_until([&] { return view_->loads.size() == 2; }));
    pane_->script_message("msg", {{"vko_reply", "x"}});
    EXPECT_TRUE(ran_.empty()) << "the new page has not replaced the old one yet";
    // The commit makes the new page count, not the request to load it: the same message that was
    // dropped before now runs, and for b.
    view_->commit(view_->loads.back());
    pane_->script_message("msg", {{"vko_reply", "x"}});
    ASSERT_EQ(ran_.size(), 1u);
    EXPECT_EQ(ran_[0]->threads, std::vector{b.front()->thread()});

    // A refused load leaves the old page, which no longer counts either.
    pane_->select_threads({a.front()->thread()});
    ASSERT_TRUE(run_until([&] { return view_->loads.size() == 3; }));
    // Committing nullopt plays a load that put no page up. The page of b is still on screen while
    // a is selected, so the reply belongs to neither and the count stays at 1.
    view_->commit(std::nullopt);
    pane_->script_message("msg", {{"vko_reply", "x"}});
    EXPECT_EQ(ran_.size(), 1u);
}

TEST_F(DetailBridgeTest, OnlyTheLastOfQuickSelectionsIsShown) {
    std::vector<std::shared_ptr<VKOThread>> threads;
    for (int i = 0; i < 5; ++i)
        threads.push_back(thread_of(1, "q" + std::to_string(i))[0]->thread());
    // The five selections are made back to back, so a render can be overtaken before its page is
    // loaded. One load has to come out of them, and its path must name the last thread.
    for (auto& t : threads) pane_->select_threads({t});
    ASSERT_TRUE(run_until([&] { return !view_->loads.empty(); }));
    // A first load has been seen, but an overtaken render might still deliver another. The queue
    // is emptied first and the loop drained after it, so such a late page would have arrived
    // before loads is counted.
    pane_->render_queue.wait_until_all_operations_finished();
    drain();
    drain();
    ASSERT_EQ(view_->loads.size(), 1u);
    EXPECT_NE(view_->loads[0].string().find(*threads.back()->zguid()), std::string::npos);
}

TEST_F(DetailBridgeTest, TheEmptySelectionShowsItsPage) {
    show(std::vector<std::shared_ptr<VKOThread>>{});
    EXPECT_EQ(pane_->last_thread_zguid(), "");
    EXPECT_FALSE(pane_->last_thread());
    ASSERT_TRUE(pane_->last_render() && pane_->last_render()->url);
    // An empty selection is rendered and loaded like any other, so it has a page url and takes an
    // entry in the buffer. It has no thread, though, and so leaves no attachment operation in the
    // queue.
    EXPECT_EQ(pane_->wk_circular_buffer().size(), 1u);
    EXPECT_TRUE(pane_->attachment_detail_queue.operations().empty());
}

TEST_F(DetailBridgeTest, ScriptMessagesAndTheSpaceBar) {
    thread_of(1);
    // Without a page the callback is not called at all, rather than called with false. A caller
    // must not depend on getting an answer.
    pane_->spacebar([](bool) { ADD_FAILURE() << "no page yet"; });
    show(thread_of(1, "s").front()->thread());
    // The channel name decides what a body may do. The vko_reply sent on another channel than msg
    // starts nothing, and neither does a log body that is a plain text instead of an object.
    pane_->script_message("log", {{"log", "a line"}, {"err", "a fault"}});
    pane_->script_message("log", "not a dictionary");
    pane_->script_message("other", {{"vko_reply", "x"}});
    EXPECT_TRUE(ran_.empty());

    std::vector<bool> answers;
    // The script answers true, then a text, then an error. Only a real true may report the end of
    // the page; of the other two, one comes back as false and one not at all, which is why three
    // calls leave two entries.
    view_->answer = [](const std::string&) { return VKOScriptAnswer{json(true), {}}; };
    pane_->spacebar([&](bool at_end) { answers.push_back(at_end); });
    view_->answer = [](const std::string&) { return VKOScriptAnswer{json("text"), {}}; };
    pane_->spacebar([&](bool at_end) { answers.push_back(at_end); });
    view_->answer = [](const std::string&) { return VKOScriptAnswer{{}, "failed"}; };
    pane_->spacebar([&](bool at_end) { answers.push_back(at_end); });
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
}

TEST_F(DetailBridgeTest, TheMenusOfAMessageAndOfAnAddress) {
    std::shared_ptr<VKOMessage> row;
    write([&](transaction& tx) {
        row = message(tx, "t", 0, "hello", "<p>x</p>");
        // The state is given through the unread and starred folders here, not through set_starred,
        // and it shows in the wording of the menu: Mark as Read and Remove Star instead of their
        // opposites.
        row->add_folders(folder(account(tx), folder_type::unread));
        row->add_folders(folder(account(tx), folder_type::starred));
    });
    auto m = live(row);
    show(m->thread());
    pane_->handle_js_message({{"vko_menu", page_id(m)}});
    ASSERT_EQ(view_->menus.size(), 1u);
    EXPECT_EQ(view_->menus[0].title, "message_menu");
    EXPECT_EQ(titles(view_->menus[0]),
              (std::vector<std::string>{"Archive", "Trash", "-", "Label...", "Move To...", "-",
                                        "Mark as Read", "Remove Star", "Mark as Spam", "Print"}));

    auto sender = m->from();
    // Ids inside the page have underscores where a zguid has dashes, so the address id is brought
    // into that form before it is sent.
    std::string address_id = *sender->zguid();
    std::replace(address_id.begin(), address_id.end(), '-', '_');
    pane_->handle_js_message({{"vko_address_menu", address_id}});
    ASSERT_EQ(view_->menus.size(), 2u);
    EXPECT_EQ(
        titles(view_->menus[1]),
        (std::vector<std::string>{"New Message", "Copy", "Add To Contatcs", "Search Address"}));
    pane_->handle_js_message({{"vko_address_menu", "nobody"}});
    EXPECT_EQ(view_->menus.size(), 2u);

    // "New Message" on an address without a name.
    write([&](transaction& tx) {
        // The name is removed after the menu was built, so this also covers an address that
        // changes while its menu is open. The wait makes sure that the sender object shows the
        // change before the callback runs.
        std::static_pointer_cast<VKOAddress>(
            tx.object_with_id(VKOAddress::entity_description(), sender->row_id()))
            ->set_fullName(std::nullopt);
    });
    ASSERT_TRUE(run_until([&] { return !sender->fullName(); }));
    view_->menus[1].items[0].callback(view_->menus[1].items[0]);
    ASSERT_EQ(performed_.size(), 1u);
    EXPECT_EQ(performed_[0].first, vko_action_type::compose_custom);
    // The bag travels in a std::any. The cast throws when another type is inside, so a wrong kind
    // of argument fails the test at this point.
    const auto bag = std::any_cast<VKOComposerInfoBag>(performed_[0].second.composer_bag);
    ASSERT_EQ(bag.ci_to.size(), 1u);
    EXPECT_EQ(bag.ci_to[0].name, "");
    EXPECT_EQ(bag.ci_to[0].unique_composer_addres_id,
              VKOAddressUtility::unique_address_id("ann@example.org", ""));
}

// The empty-inbox picture is chosen (a look at the disk) for that page only,
// not on the way of a click on a thread.
TEST_F(DetailBridgeTest, OnlyTheEmptyInboxPageAsksForItsPicture) {
    auto picture = fresh_folder("inbox_picture") / "dunes@kova.svg";
    platform::write_file_atomically(
        picture, "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>");
    int asked = 0;
    bool inbox_empty = false;
    // This test needs services of its own, and those are handed over when a pane is made, so the
    // fixture's pane is replaced. The new one is given the same view_, which keeps view_->loads
    // the place to look for its pages.
    pane_.reset();
    VKODetailServices services;
    services.account_manager = manager_;
    services.main_context = main_;
    services.make_web_view = [this] { return view_; };
    services.inbox_kova = [&] { return inbox_empty; };
    // The counter and the flag are captured by reference: asked adds up the lookups over all
    // steps, and inbox_empty can be switched between steps without making another pane.
    services.inbox_kova_image = [&] {
        ++asked;
        return std::optional(picture);
    };
    pane_ = VKODetailFullWebViewController::make(std::move(services));
    const auto thread = thread_of(1)[0]->thread();
    // The asked column is a running total, not a count for the step. The second step has an empty
    // selection but an inbox that is not empty and must not look; the third raises the total to 1;
    // the fourth, back on a thread, must leave it at 1.
    struct step {
        bool inbox_empty;
        std::vector<std::shared_ptr<VKOThread>> selection;
        int asked;
        bool shows_picture;
    } steps[] = {
        {false, {thread}, 0, false},
        {false, {}, 0, false},
        {true, {}, 1, true},
        {false, {thread}, 1, false},
    };
    for (const auto& s : steps) {
        inbox_empty = s.inbox_empty;
        show(s.selection);
        EXPECT_EQ(asked, s.asked) << s.inbox_empty << " " << s.selection.size();
        // The page loaded last is read back from disk, so the check covers what the page contains
        // and not just how often the picture was looked up.
        const auto page = platform::read_file(view_->loads.back());
        EXPECT_EQ(page.find("dunes@kova.svg") != std::string::npos, s.shows_picture)
            << s.inbox_empty << " " << s.selection.size();
    }
}

TEST_F(DetailBridgeTest, SenderPicturesAreCopiedOnceAndAnnouncedPerMessage) {
    auto icons = render_ / "Icons";
    // The icon folder is a setting of the whole process, so it is reset at the end of the test.
    // Otherwise later tests would go on using this folder.
    VKOConfig::shared().app_render_icon_path = icons;
    auto picture = fresh_folder("pictures") / "ann.png";
    platform::write_file_atomically(picture, "PNG");
    int lookups = 0;
    std::vector<bool> fetches;
    pane_.reset();
    VKODetailServices services;
    services.account_manager = manager_;
    services.main_context = main_;
    services.make_web_view = [this] { return view_; };
    services.inbox_kova_image = [] { return std::optional<std::filesystem::path>(); };
    services.icon_for_row = [&](const std::string& mail, const std::string&, bool fetch,
                                std::function<void(std::optional<VKODetailIcon>)> done) {
        ++lookups;
        fetches.push_back(fetch);
        done(
            VKODetailIcon{mail, mail == "ann@example.org" ? std::optional(picture) : std::nullopt});
    };
    pane_ = VKODetailFullWebViewController::make(std::move(services));
    pane_->post_load_interface();

    auto messages = thread_of(2);
    show(messages.front()->thread());
    pane_->handle_js_message({{"vko_load_icon", page_id(messages[0])}});
    drain();
    // Both messages have the same sender, yet a request from one of them is answered for that
    // message alone.
    ASSERT_EQ(view_->calls_of("vko_set_icon").size(), 1u);
    EXPECT_EQ(call_parameter(view_->calls_of("vko_set_icon")[0]),
              (json{{"icon_path", "../Icons/ann.png"}, {"message_zguid", page_id(messages[0])}}));
    EXPECT_EQ(platform::read_file(icons / "ann.png"), "PNG");

    // The file in place is not replaced; both messages of the sender hear of it.
    platform::write_file_atomically(picture, "NEWER");
    platform::notification_center::default_center().post(
        "icon_downloaded_noty", nullptr, {{"mail", std::string("ann@example.org")}});
    platform::notification_center::default_center().post("icon_downloaded_noty", nullptr,
                                                         {{"mail", 5}});
    drain();
    drain();
    // One call from the page's request and two from the first notification, one for each message
    // of the sender, make 3. The notification whose mail is a number adds none.
    EXPECT_EQ(view_->calls_of("vko_set_icon").size(), 3u);
    EXPECT_EQ(platform::read_file(icons / "ann.png"), "PNG");
    // Only the page's own request lets the source fetch. The two lookups that follow the
    // notification pass false, so an announced picture does not start another fetch that would be
    // announced in turn.
    EXPECT_EQ(fetches, (std::vector<bool>{true, false, false}));
    VKOConfig::shared().app_render_icon_path.reset();
}

// A source of the icon service that finds a picture for every address.
class found_picture : public VKOOperation<VKOIconFetch> {
  public:
    std::string mail;
    // Finishes inside the call with a valid record, so the test needs no network. The record
    // carries the mail that the factory copied from the shadow, which ties the picture to its
    // address.
    void execute() override {
        VKOIconFetch record;
        record.mail = mail;
        record.image = platform::image::filled({32, 32}, 2.0, 0xFF3366CCu);
        record.icon_type = icon_module_type::icon_gravatar;
        record.valid = true;
        finish(std::move(record), nullptr);
    }
};

TEST_F(DetailBridgeTest, TheIconManagerGivesTheInitialsThenTheFoundPicture) {
    auto icons = render_ / "Icons";
    VKOConfig::shared().app_render_icon_path = icons;
    // The icon manager itself runs here and only its source of pictures is replaced. The factory
    // is set on the class, not on one manager, so it has to be cleared at the end or later tests
    // would get found_picture operations too.
    VKOIconFetchModuleOperation::set_module_factory([](const VKOIconShadow& shadow) {
        auto source = std::make_shared<found_picture>();
        source->mail = shadow.mail;
        return VKOOperationList{source};
    });
    auto icon_manager = std::make_shared<VKOIconManager>();
    icon_manager->start(fresh_folder("icon_manager"));
    pane_.reset();
    VKODetailServices services;
    services.account_manager = manager_;
    services.main_context = main_;
    services.make_web_view = [this] { return view_; };
    services.inbox_kova_image = [] { return std::optional<std::filesystem::path>(); };
    services.icon_for_row = detail_icon_source(icon_manager);
    pane_ = VKODetailFullWebViewController::make(std::move(services));
    pane_->post_load_interface();

    // The message writes its sender in capitals; the service keeps addresses
    // in lower case.
    auto messages = thread_of(2);
    // The fetch can return a row for each message, so every match is rewritten, and the wait below
    // checks the senders of both messages.
    write([&](transaction& tx) {
        for (auto& a :
             tx.fetch<VKOAddress>(platform::entity::key("mail") == std::string("ann@example.org")))
            a->set_mail(std::string("Ann@Example.org"));
    });
    ASSERT_TRUE(run_until([&] {
        return messages[0]->from()->mail() == "Ann@Example.org" &&
               messages[1]->from()->mail() == "Ann@Example.org";
    }));
    show(messages.front()->thread());
    pane_->handle_js_message({{"vko_load_icon", page_id(messages[0])}});
    ASSERT_TRUE(run_until([&] { return view_->calls_of("vko_set_icon").size() == 3; }));
    // The fetch queue is emptied before the files are read, so no icon operation is still at work
    // while they are compared.
    icon_manager->fetch_icon_queue.wait_until_all_operations_finished();

    // The page resolves the address against its own: each names a copy in
    // the render icons folder.
    std::vector<std::filesystem::path> copies;
    for (const auto& call : view_->calls_of("vko_set_icon")) {
        const auto parameter = call_parameter(call);
        const auto path = parameter["icon_path"].get<std::string>();
        // The prefix has to be confirmed before the next step skips its 9 characters. The rest is
        // percent-encoded because the page reads it as an address; GLib returns null for a broken
        // escape, which the assertion after it catches.
        ASSERT_EQ(path.rfind("../Icons/", 0), 0u) << path;
        std::unique_ptr<char, decltype(&g_free)> name(
            g_uri_unescape_string(path.c_str() + 9, nullptr), g_free);
        ASSERT_TRUE(name);
        copies.push_back(icons / name.get());
        EXPECT_TRUE(std::filesystem::is_regular_file(copies.back())) << path;
    }
    EXPECT_EQ(call_parameter(view_->calls_of("vko_set_icon")[0])["message_zguid"],
              page_id(messages[0]));
    // The initials of "Ann Lee" first, then the picture found for the
    // address, for both messages of the sender.
    EXPECT_EQ(
        platform::read_file(copies[0]),
        platform::read_file(icon_manager->person_path() + "/" + copies[0].filename().string()));
    // The file name comes from the address in lower case although the messages now write it with
    // capitals, so both share one copy.
    EXPECT_EQ(copies[1], icons / "ann@example.org.png");
    EXPECT_EQ(copies[2], copies[1]);
    VKOIconFetchModuleOperation::set_module_factory({});
    VKOConfig::shared().app_render_icon_path.reset();
}

TEST_F(DetailBridgeTest, ThreadChangesReachThePageAfterItsDocumentIsReady) {
    auto messages = thread_of(2);
    auto thread = messages.front()->thread();
    show(thread);
    // The ready message is sent twice on purpose: a repeat must not make the later updates arrive
    // twice, which the counts of 1 below would show.
    pane_->handle_js_message({{"mac_doc_ready", 1}});
    pane_->handle_js_message({{"mac_doc_ready", 1}});
    // The star and the change date of the thread are written in one transaction, and the page gets
    // one call of each kind for it, not one for each changed object.
    write([&](transaction& tx) {
        auto m = std::static_pointer_cast<VKOMessage>(
            tx.object_with_id(VKOMessage::entity_description(), messages[1]->row_id()));
        m->set_starred(1);
        m->thread()->set_last_change_date(at(9));
    });
    ASSERT_TRUE(run_until([&] { return !view_->calls_of("vko_updated_label_thread").empty(); }));
    drain();
    ASSERT_EQ(view_->calls_of("vko_updated_thread").size(), 1u);
    EXPECT_EQ(view_->calls_of("vko_updated_label_thread").size(), 1u);
    // The update lists every message of the thread by its page id, including the first one, which
    // did not change.
    EXPECT_EQ(call_parameter(view_->calls_of("vko_updated_thread")[0]),
              (json{{page_id(messages[0]), {{"starred", 0}, {"unread", 0}}},
                    {page_id(messages[1]), {{"starred", 1}, {"unread", 0}}}}));
}

// The scheme alone decides, whatever its case, as HTTPS shows. An attachment link with an
// undecodable rest is therefore still classified as an attachment; that it leads nowhere comes out
// only when the link is followed.
TEST(DetailLinks, OnlyClickedLinksOfKnownSchemesLeaveThePage) {
    struct Case {
        const char* uri;
        detail_link clicked;
    } cases[] = {
        {"http://example.com/", detail_link::browser},
        {"HTTPS://example.com/a?b#c", detail_link::browser},
        {"mailto:ann@example.org?subject=hi", detail_link::composer},
        {"kovaattachment://YWJj", detail_link::attachment},
        {"kovaattachment://%%%", detail_link::attachment},
        {"file:///etc/passwd", detail_link::refuse},
        {"data:text/html,<script>x</script>", detail_link::refuse},
        {"about:blank", detail_link::refuse},
        {"javascript:alert(1)", detail_link::refuse},
        {"kova://render/../x", detail_link::refuse},
        {"", detail_link::refuse},
    };
    for (const auto& c : cases) {
        // The same address gets two verdicts. Without a click it is refused whatever its scheme,
        // so a page cannot open the browser or the composer by itself.
        EXPECT_EQ(classify_link(c.uri, true), c.clicked) << c.uri;
        EXPECT_EQ(classify_link(c.uri, false), detail_link::refuse) << c.uri;
    }
}

// Runs the pane with services that record instead of act: revealed files, opened addresses,
// performed actions and texts told to the user go into vectors. Downloads are replaced by
// finished_download, which writes the files itself, so the export code of the pane works on real
// files without a network.
class DetailAttachmentTest : public DetailBridgeTest {
  protected:
    void SetUp() override {
        DetailBridgeTest::SetUp();
        temp_ = fresh_folder("custom_temp");
        VKOConfig::shared().app_custom_temp_path = temp_;
        pane_.reset();
        VKODetailServices services;
        services.account_manager = manager_;
        services.main_context = main_;
        services.make_web_view = [this] { return view_; };
        services.reveal = [this](const std::filesystem::path& f) { revealed_.push_back(f); };
        services.open_url = [this](const std::string& url) {
            opened_.push_back(url);
            return true;
        };
        services.perform_action = [this](vko_action_type t, VKOActionManager::arguments a) {
            performed_.emplace_back(t, std::move(a));
        };
        // The folder is read at each call, so a test can change downloads_ between two Save All
        // commands on the same pane.
        services.downloads_folder = [this] { return downloads_; };
        services.tell = [this](const std::string& title, const std::string& text) {
            told_.push_back(title + ": " + text);
        };
        services.inbox_kova_image = [] { return std::optional<std::filesystem::path>(); };
        // Downloads finish at once: the missing files appear, the snapshots
        // of what was asked come back.
        services.message_download = [this](const std::shared_ptr<VKOMessage>& m,
                                           attachment_type_filter, bool,
                                           VKOAttachmentManager::completion done) {
            ++downloads_started_;
            return finished_download(VKOMessageUtility::message_attachments(
                                         *m, attachment_type_filter::all, downloaded_filter::any),
                                     std::move(done));
        };
        services.thread_download = [this](const std::shared_ptr<VKOThread>& t,
                                          attachment_type_filter, bool,
                                          VKOAttachmentManager::completion done) {
            ++downloads_started_;
            return finished_download(VKOThreadUtility::attachments_of_messages(
                                         *t, attachment_type_filter::all, downloaded_filter::any),
                                     std::move(done));
        };
        pane_ = VKODetailFullWebViewController::make(std::move(services));
    }
    void TearDown() override {
        // This path belongs to the configuration of the whole process. Left set, it would send the
        // exports of later tests into this test's folder.
        VKOConfig::shared().app_custom_temp_path.reset();
        DetailBridgeTest::TearDown();
    }
    // Plays a download whose work is over before its operation runs: files and rows are written in
    // this call, and the operation returned only reports the outcome. The snapshots that exist and
    // an error can be reported together, which is how a partial failure looks. When several
    // attachments fail, the last error is the one kept.
    std::shared_ptr<VKOBaseOperation> finished_download(
        const std::vector<std::shared_ptr<VKOAttachment>>& attachments,
        VKOAttachmentManager::completion done) {
        VKOAttachmentShadowList shadows;
        std::optional<VKOError> failure;
        write([&](transaction& tx) {
            for (const auto& a : attachments) {
                auto row = std::static_pointer_cast<VKOAttachment>(
                    tx.object_with_id(VKOAttachment::entity_description(), a->row_id()));
                // A name in failing_ counts only while its row is not yet downloaded. Such an
                // attachment gets no file, no mark and no snapshot, and the loop goes on with the
                // others.
                if (row->downloaded() != 1 && failing_.count(row->name().value_or(""))) {
                    failure = VKOError("http", 503, "http_error status 503");
                    continue;
                }
                if (row->downloaded() != 1) {
                    platform::write_file_atomically(VKOPathUtility::attachment_file_path(*row),
                                                    "LATE");
                    row->set_downloaded(1);
                }
                // The snapshot is taken after the mark is set, so a file written just now is
                // reported as downloaded.
                shadows.push_back(std::make_shared<VKOAttachmentShadow>(row));
            }
        });
        auto op = std::make_shared<VKOBaseOperation>();
        // The completion runs before finish_op ends the operation, so whoever waits for the end
        // finds the results already delivered. The block captures by copy because the locals of
        // this function are gone by the time it runs.
        op->set_execute_block(
            [shadows, done, failure](const std::shared_ptr<VKOBaseOperation>& self) {
                done(shadows, failure);
                self->finish_op({}, nullptr, true);
            });
        return op;
    }
    // Uses the link maker of the renderer, so the tests do not keep a second version of the link
    // format.
    std::string link(const std::shared_ptr<VKOAttachment>& a) {
        return VKOHtmlRenderUtility::attachment_link(*a->zguid());
    }
    // Returns the first match, or null if there is none. The tests pass the result straight to
    // link, which dereferences it, so the name has to be one that the test created.
    std::shared_ptr<VKOAttachment> attachment(const std::shared_ptr<VKOMessage>& m,
                                              const std::string& name) {
        for (auto& a : m->attachments())
            if (a->name() == name) return a;
        return nullptr;
    }

    std::filesystem::path temp_;
    // Attachments whose download fails.
    std::set<std::string> failing_;
    // Counts message and thread downloads together, so a zero means that neither kind was started.
    int downloads_started_ = 0;
    std::vector<std::string> told_;
};

TEST_F(DetailAttachmentTest, AClickedAttachmentLinkExportsItsMessageIntoATemporaryFolder) {
    std::shared_ptr<VKOMessage> row, other_row;
    write([&](transaction& tx) {
        // The fourth value of an attachment says whether it is already downloaded. For late.txt it
        // is false, so its text LATE can come only from finished_download.
        row = message(tx, "t", 0, "files", "<p>x</p>",
                      {{"here.txt", {}, true, true, false, "HERE"},
                       {"late.txt", {}, true, false, false},
                       {"", {}, true, true, false, "NONAME"},
                       {"../../escape.txt", {}, true, true, false, "ESC"}});
        other_row = message(tx, "other", 0, "other", "<p>y</p>",
                            {{"secret.txt", {}, true, true, false, "SECRET"}});
    });
    auto m = live(row);
    show(m->thread());
    pane_->attachment_detail_queue.wait_until_all_operations_finished();
    drain();
    // Showing the message may already have started downloads. They are finished first and the
    // counter is then put back, so it counts only what the links below start.
    downloads_started_ = 0;
    const auto folder = temp_ / *m->zguid();

    // Links the page cannot mean: another thread's attachment, undecodable.
    view_->on_link(link(live(other_row)->attachments().front()));
    view_->on_link("kovaattachment://%%%");
    view_->on_link("file:///etc/passwd");
    drain();
    // The links are dropped before any work begins. That includes the one to secret.txt, which
    // names a real and downloaded attachment but not one of the shown thread.
    EXPECT_EQ(downloads_started_, 0);
    EXPECT_TRUE(opened_.empty());

    view_->on_link(link(attachment(m, "here.txt")));
    ASSERT_TRUE(run_until([&] { return revealed_.size() == 1; }));
    // Only here.txt was clicked, but the whole message is exported, so the other named attachments
    // are written as well.
    EXPECT_EQ(platform::read_file(folder / "here.txt"), "HERE");
    EXPECT_EQ(platform::read_file(folder / "late.txt"), "LATE");
    // A name that spells a path stays one file name inside the folder.
    EXPECT_EQ(platform::read_file(folder / "....escape.txt"), "ESC");
    // Two steps up from the export folder lead to the parent of temp_. The file would have landed
    // there had the name kept its slashes; without them ../../escape.txt becomes ....escape.txt.
    EXPECT_FALSE(std::filesystem::exists(temp_.parent_path() / "escape.txt"));
    std::size_t files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder)) ++files;
    EXPECT_EQ(files, 3u) << "the unnamed attachment is skipped";
    EXPECT_EQ(revealed_[0].parent_path(), folder);

    // Again: numbered copies beside the first ones, nothing replaced.
    view_->on_link(link(attachment(m, "late.txt")));
    ASSERT_TRUE(run_until([&] { return revealed_.size() == 2; }));
    // Late.txt was clicked this time, yet here.txt got a numbered copy too: name clashes are
    // settled for each file of the message.
    EXPECT_EQ(platform::read_file(folder / "here_1.txt"), "HERE");
    EXPECT_EQ(platform::read_file(folder / "here.txt"), "HERE");

    view_->on_link("https://example.com/x");
    // The %40 has to be decoded before the address becomes a recipient. The link goes to the
    // composer action, so opened_ still holds only the web address.
    view_->on_link("mailto:bob%40example.org?subject=x");
    EXPECT_EQ(opened_, std::vector<std::string>{"https://example.com/x"});
    ASSERT_EQ(performed_.size(), 1u);
    EXPECT_EQ(std::any_cast<VKOComposerInfoBag>(performed_[0].second.composer_bag).ci_to[0].mail,
              "bob@example.org");
}

TEST_F(DetailAttachmentTest, LinksThePageHandsOverAreJudgedAsClickedLinks) {
    std::shared_ptr<VKOMessage> row;
    write([&](transaction& tx) {
        row =
            message(tx, "t", 0, "files", "<p>x</p>", {{"here.txt", {}, true, true, false, "HERE"}});
    });
    auto m = live(row);
    show(m->thread());
    pane_->attachment_detail_queue.wait_until_all_operations_finished();
    drain();
    // These links arrive as messages and not as navigations, so they must pass the same scheme
    // rules again. The number 5 covers a value that is not a string.
    for (const nlohmann::json& refused :
         {nlohmann::json("javascript:alert(1)"), nlohmann::json("file:///etc/passwd"),
          nlohmann::json("kova://render/x"), nlohmann::json(5)})
        pane_->handle_js_message({{"vko_open_link", refused}});
    drain();
    EXPECT_TRUE(opened_.empty());
    EXPECT_TRUE(performed_.empty());
    EXPECT_TRUE(revealed_.empty());

    // One link of each accepted kind follows, and each ends where a clicked one would: in opened_,
    // performed_ or revealed_.
    pane_->handle_js_message({{"vko_open_link", "https://example.com/x?y=1"}});
    EXPECT_EQ(opened_, std::vector<std::string>{"https://example.com/x?y=1"});
    pane_->handle_js_message({{"vko_open_link", "mailto:bob@example.org"}});
    ASSERT_EQ(performed_.size(), 1u);
    EXPECT_EQ(performed_[0].first, vko_action_type::compose_custom);
    pane_->handle_js_message({{"vko_open_link", link(attachment(m, "here.txt"))}});
    ASSERT_TRUE(run_until([&] { return revealed_.size() == 1; }));
    EXPECT_EQ(platform::read_file(temp_ / *m->zguid() / "here.txt"), "HERE");
}

TEST_F(DetailAttachmentTest, SavingAllWithoutAUsableFolderIsToldAndImagesGoOnlyIntoTheirOwnPage) {
    std::shared_ptr<VKOMessage> row, other_row;
    write([&](transaction& tx) {
        row = message(tx, "t", 0, "pictures", "<p>x</p>",
                      {{"a.png", {}, true, false, true}, {"b.txt", {}, true, false, false}});
        other_row = message(tx, "other", 0, "other", "<p>y</p>");
    });
    auto m = live(row);
    auto a = attachment(m, "a.png");
    show(m->thread());
    // The picture arrived, copied beside the page, before the page's script
    // could take it: the page is told once it says it is ready.
    const auto copy = pane_->last_render()->url->parent_path() / *a->zguid() / "a.png";
    ASSERT_TRUE(run_until([&] { return std::filesystem::exists(copy); }));
    drain();
    EXPECT_TRUE(view_->calls_of("vko_set_attachment").empty());
    view_->on_message("msg", {{"mac_doc_ready", 1}});
    drain();
    // The download lambdas of the fixture hand back b.txt as well, so the single call shows that
    // the pane leaves out what is not an image.
    ASSERT_EQ(view_->calls_of("vko_set_attachment").size(), 1u) << "only downloaded images";
    std::string attach_id = *a->zguid();
    std::replace(attach_id.begin(), attach_id.end(), '-', '_');
    EXPECT_EQ(call_parameter(view_->calls_of("vko_set_attachment")[0]),
              (json{{"message_guid", page_id(m)}, {"attach_guid", attach_id}, {"name", "a.png"}}));

    // No folder to save into, or one that takes no file: nothing shown as
    // saved, and the user is told once per Save All.
    // (A file where the folder should be refuses even a superuser.)
    const auto not_a_folder = fresh_folder("taken") / "Downloads";
    platform::write_file_atomically(not_a_folder, "a file");
    // There are two ways to have nowhere to save: no folder at all, and a path already taken by a
    // plain file. The texts are cleared in each round, so one entry means one notice for the
    // command although the message has two files.
    for (const auto& folder :
         {std::optional<std::filesystem::path>(), std::optional(not_a_folder)}) {
        SCOPED_TRACE(folder ? "a file in the folder's place" : "no folder");
        told_.clear();
        downloads_ = folder;
        pane_->handle_js_message({{"vko_save_all_attachment", page_id(m)}});
        ASSERT_TRUE(run_until([&] { return !told_.empty(); }));
        // The wait ended at the first notice. Draining the loop lets a second one arrive, if there
        // is one, before they are counted.
        drain();
        EXPECT_EQ(told_.size(), 1u);
        EXPECT_NE(told_.front().find("could not be saved"), std::string::npos) << told_.front();
        EXPECT_TRUE(revealed_.empty());
    }
    told_.clear();
    downloads_ = fresh_folder("downloads");
    // Save All takes both files, since it is not limited to images as the pictures set in the page
    // are.
    pane_->handle_js_message({{"vko_save_all_attachment", page_id(m)}});
    ASSERT_TRUE(run_until([&] { return revealed_.size() == 1; }));
    EXPECT_TRUE(std::filesystem::exists(*downloads_ / "a.png"));
    EXPECT_TRUE(std::filesystem::exists(*downloads_ / "b.txt"));
    EXPECT_TRUE(told_.empty());

    // Another thread's page: a late answer for the first one puts nothing in.
    view_->scripts.clear();
    show(live(other_row)->thread());
    pane_->fetch_page_attachments(m->thread(), attachment_type_filter::all, false);
    drain();
    drain();
    EXPECT_TRUE(view_->calls_of("vko_set_attachment").empty());
}

// Save All whose download fails for some files saves the others and names
// the missing ones; a folder that takes no file is told by name as well.
TEST_F(DetailAttachmentTest, SavingAllNamesWhatCouldNotBeDownloadedAndSavesTheRest) {
    std::shared_ptr<VKOMessage> row;
    write([&](transaction& tx) {
        row = message(tx, "t", 0, "files", "<p>x</p>",
                      {{"here.txt", {}, true, true, false, "HERE"},
                       {"late.pdf", {}, true, false, false},
                       {"lost.zip", {}, true, false, false},
                       {"gone\u202e.doc", {}, true, false, false}});
    });
    // Two of the four attachments fail, so the completion gets two snapshots and an error at once;
    // stopping at the error would lose here.txt and late.pdf. The names must be set before the
    // page is shown, because showing it may already download files, and a downloaded one no longer
    // fails.
    failing_ = {"lost.zip", "gone\u202e.doc"};
    auto m = live(row);
    show(m->thread());
    pane_->attachment_detail_queue.wait_until_all_operations_finished();
    drain();
    downloads_ = fresh_folder("downloads-partial");
    pane_->handle_js_message({{"vko_save_all_attachment", page_id(m)}});
    ASSERT_TRUE(run_until([&] { return !told_.empty(); }));
    drain();
    ASSERT_EQ(told_.size(), 1u);
    const auto& text = told_.front();
    EXPECT_NE(text.find("could not be saved"), std::string::npos) << text;
    // Names stand in curly quotes in the text. The names in failing_ keep the mark U+202E because
    // they are matched against the stored rows; only what the user reads goes without it.
    EXPECT_NE(text.find("\u201clost.zip\u201d"), std::string::npos) << text;
    // A direction mark in a name from the mail is not shown.
    EXPECT_NE(text.find("\u201cgone.doc\u201d"), std::string::npos) << text;
    EXPECT_NE(text.find("could not be downloaded"), std::string::npos) << text;
    // Files that were saved are left out of the text, so it lists just what the user is missing.
    EXPECT_EQ(text.find("here.txt"), std::string::npos) << text;
    EXPECT_EQ(text.find("late.pdf"), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::exists(*downloads_ / "here.txt"));
    EXPECT_TRUE(std::filesystem::exists(*downloads_ / "late.pdf"));
    EXPECT_FALSE(std::filesystem::exists(*downloads_ / "lost.zip"));
    EXPECT_EQ(revealed_.size(), 1u);

    // The folder refuses: the downloaded files are named with the folder.
    told_.clear();
    // With no failing names left, every download succeeds and the folder is the only obstacle. So
    // here.txt, which was saved in the first round, is now named in the text together with the
    // path that refused it.
    failing_.clear();
    const auto not_a_folder = fresh_folder("taken-partial") / "Downloads";
    platform::write_file_atomically(not_a_folder, "a file");
    downloads_ = not_a_folder;
    pane_->handle_js_message({{"vko_save_all_attachment", page_id(m)}});
    ASSERT_TRUE(run_until([&] { return !told_.empty(); }));
    drain();
    ASSERT_EQ(told_.size(), 1u);
    EXPECT_NE(told_.front().find("\u201chere.txt\u201d"), std::string::npos) << told_.front();
    EXPECT_NE(told_.front().find(not_a_folder.string()), std::string::npos) << told_.front();
}

}  // namespace
}  // namespace kova_test
