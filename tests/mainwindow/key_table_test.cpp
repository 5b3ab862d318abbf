/*
 * Checks which command a key press stands for. The first test is a table of single presses with no
 * threads selected, covering modifiers, lock keys, text focus and the active window. The second
 * uses threads from a store, because the star key chooses between two commands by looking at the
 * selection.
 */
#include <gtest/gtest.h>

#include "mainwindow/keys/key_table.h"
#include "store/model/model.h"
#include "tests/support/mail_fixture.h"

namespace {

using T = vko_action_type;
using kova_test::at;

// The fields of a press are the key, its modifiers, whether a text entry has the focus and whether
// the window takes these keys. A row that stops after the key relies on the defaults: no
// modifiers, no entry, keys accepted.
struct key_case {
    const char* name;
    key_press press;
    std::optional<key_command> expected;
};

TEST(KeyTable, ModifiersFocusAndWindowDecideWhetherAKeyActs) {
    // Shared by e, Right, Return and the two lock-key rows, which must give an equal command,
    // flags included.
    const key_command archive{T::archive, true};
    // Control, Alt, Shift and Super each cancel the key, while Caps Lock and Num Lock are ignored.
    // An upper-case E therefore acts with Caps Lock and does nothing with Shift. The keys i and u
    // share the action none and differ only in the last flag.
    const key_case cases[] = {
        {"e", {'e'}, archive},
        {"Ctrl+E", {'e', key_modifier_control}, std::nullopt},
        {"Alt+E", {'e', key_modifier_alt}, std::nullopt},
        {"Shift+E", {'E', key_modifier_shift}, std::nullopt},
        {"Super+E", {'e', key_modifier_super}, std::nullopt},
        {"Ctrl+Alt+E", {'e', key_modifier_control | key_modifier_alt}, std::nullopt},
        {"Caps Lock E", {'E', key_modifier_caps_lock}, archive},
        {"Num Lock e", {'e', key_modifier_num_lock}, archive},
        {"# with Shift", {'#', key_modifier_shift}, std::nullopt},
        {"# alone", {'#'}, key_command{T::trash, true}},
        {"Right", {kova_keys::right}, archive},
        {"Return", {kova_keys::return_}, archive},
        {"Left", {kova_keys::left}, key_command{T::trash, true}},
        {"Delete", {kova_keys::delete_}, key_command{T::trash, true}},
        {"space", {kova_keys::space}, key_command{T::spacebar}},
        {"g", {'g'}, key_command{T::show_go_to_folder}},
        {"/", {'/'}, key_command{T::activate_search}},
        {"l", {'l'}, key_command{T::show_label_folder_menu}},
        {"v", {'v'}, key_command{T::show_move_folder_menu}},
        {"c", {'c'}, key_command{T::compose}},
        {"f", {'f'}, key_command{T::forward, true}},
        {"j", {'j'}, key_command{T::next_message}},
        {"k", {'k'}, key_command{T::prev_message}},
        {"r", {'r'}, key_command{T::reply, true}},
        {"a", {'a'}, key_command{T::reply_all, true}},
        {"i", {'i'}, key_command{T::none, true, false}},
        {"u", {'u'}, key_command{T::none, true, true}},
        {"unknown x", {'x'}, std::nullopt},
        {"Up", {0xff52}, std::nullopt},
        {"in an entry", {'e', 0, true}, std::nullopt},
        {"composer active", {'e', 0, false, false}, std::nullopt},
    };
    // The name is printed on a failure, since the loop gives each row the same source position.
    for (const auto& c : cases) EXPECT_EQ(command_for_key(c.press, {}), c.expected) << c.name;
}

class KeySelectionTest : public kova_test::MailStoreTest {};

TEST_F(KeySelectionTest, StarFollowsTheSelection) {
    std::shared_ptr<VKOThread> starred, plain;
    write([&](kova_test::transaction& tx) {
        auto account = make_account(tx, "a@example.com");
        starred = add_message(tx, account, "s", at(), {folder_type::inbox, folder_type::starred})
                      ->thread();
        plain = add_message(tx, account, "p", at(1), {folder_type::inbox})->thread();
        // Read inside the transaction, while the rows are live.
        EXPECT_EQ(command_for_key({'s'}, {plain, starred}),
                  (key_command{T::mark_as_unstarred, true}));
        EXPECT_EQ(command_for_key({'s'}, {plain}), (key_command{T::mark_as_starred, true}));
        EXPECT_EQ(command_for_key({'s'}, {}), (key_command{T::mark_as_starred, true}));
    });
}

}  // namespace
