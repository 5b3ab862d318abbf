// Accounts A (order 2, with the alias AL) and B (order 1), a disabled
// account C, the all-accounts entry U, and ready-made received messages.
#pragma once

#include "composer_fixture.h"

namespace kova_test {

class DraftWorld : public ComposerTest {
  protected:
    void SetUp() override {
        ComposerTest::SetUp();
        // The orders run against the order of creation: A is made first with 2, B second with 1.
        // Sorting by order thus gives B before A, and C with 0 would come first if disabled
        // accounts were not left out.
        write([&](transaction& tx) {
            a_ = make_account(tx, "a@kova.test");
            a_->set_order(2);
            b_ = make_account(tx, "b@kova.test");
            b_->set_order(1);
            c_ = make_account(tx, "c@kova.test");
            c_->set_order(0);
            c_->set_accountState(raw_value(account_state::disabled));
            u_ = make_account(tx, "all");
            u_->set_accountType(raw_value(account_type::all));
            // The alias is a record of its own that points back to A, told apart by its alias
            // flag.
            auto alias = tx.insert<VKOAlias>();
            alias->set_mail("al@kova.test");
            alias->set_alias(1);
            alias->set_accountState(raw_value(account_state::enabled));
            alias->set_accountType(raw_value(account_type::gmail));
            alias->set_account(a_);
            al_ = alias;
        });
    }

    // A received message of the account in its inbox.
    std::shared_ptr<VKOMessage> received(transaction& tx,
                                         const std::shared_ptr<VKOAccount>& account,
                                         const std::string& from,
                                         std::initializer_list<std::string> to,
                                         folder_type where = folder_type::inbox,
                                         const std::string& thread = "18c0ffee") {
        // Messages made with the default thread share one thread id; pass another to keep them
        // apart.
        auto m = add_message(tx, account, thread, at(), {where});
        m->set_from(address(tx, from, "Sender"));
        for (auto& mail : to) m->add_to(address(tx, mail));
        m->set_subject("Lunch");
        return m;
    }

    // Keeps enabled, real accounts: U drops out by type, AL by its alias flag and C by its state.
    // The result stays in fetch order and is not sorted by the order field.
    std::vector<std::shared_ptr<VKOAccount>> candidates(transaction& tx) {
        std::vector<std::shared_ptr<VKOAccount>> out;
        for (auto& account : tx.fetch<VKOAccount>())
            if (account->accountType() != raw_value(account_type::all) && account->alias() == 0 &&
                account->accountState() == raw_value(account_state::enabled))
                out.push_back(account);
        return out;
    }

    std::shared_ptr<VKOAccount> a_, b_, c_, u_, al_;
};

}  // namespace kova_test
