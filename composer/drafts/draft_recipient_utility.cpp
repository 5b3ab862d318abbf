#include "composer/drafts/draft_recipient_utility.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "content/address_utility.h"
#include "google/account_utility.h"
#include "store/message_utility.h"
#include "store/model/model.h"

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

VKOAddressRows in_row_order(VKOAddressRows rows) {
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a->row_id() < b->row_id(); });
    return rows;
}

// Rows keyed by their mail exactly as stored; a later row with the same
// text replaces the earlier one. Listed in the order first collected.
class collected_addresses {
  public:
    void add(const std::shared_ptr<VKOAddress>& row) {
        const auto mail = *row->mail();
        auto found = index_.find(mail);
        if (found != index_.end()) {
            rows_[found->second] = row;
            return;
        }
        index_.emplace(mail, rows_.size());
        rows_.push_back(row);
    }
    bool has(const std::string& mail) const { return index_.contains(mail); }
    bool empty() const { return rows_.empty(); }
    VKOAddressRows rows() const { return rows_; }

  private:
    std::map<std::string, std::size_t> index_;
    VKOAddressRows rows_;
};

bool is_own(const std::set<std::string>& own, const VKOAddress& row) {
    return own.contains(lower(*row.mail()));
}

}  // namespace

VKOFilledRecipients VKODraftRecipientUtility::fill_recipients(
    composer_type type, const std::shared_ptr<VKOAccount>& sender,
    const std::shared_ptr<VKOMessage>& reply_message, platform::entity::transaction& tx) {
    VKOFilledRecipients filled;
    if (!sender) return filled;
    if (auto mail = sender->mail())
        filled.from =
            VKOAddressUtility::find_or_create_address(*mail, sender->name().value_or(""), tx);
    if (type == composer_type::reply) {
        filled.to = to_recipients(type, *sender, reply_message);
    } else if (type == composer_type::reply_all) {
        filled.to = to_recipients(type, *sender, reply_message);
        filled.cc = cc_recipients(type, *sender, reply_message);
        filled.bcc = bcc_recipients(reply_message);
    }
    return filled;
}

VKOAddressRows VKODraftRecipientUtility::to_recipients(
    composer_type type, const VKOAccount& sender,
    const std::shared_ptr<VKOMessage>& reply_message) {
    if (!reply_message) return {};
    const auto own = VKOAccountUtility::account_addresses(sender);
    collected_addresses collected;
    auto reply_to = in_row_order(reply_message->replyTo());
    if (!reply_to.empty() && reply_to.front()->mail() && !is_own(own, *reply_to.front())) {
        collected.add(reply_to.front());
        if (type == composer_type::reply) return collected.rows();
    }
    if (type == composer_type::reply_all ||
        VKOMessageUtility::is_in_folder_type(*reply_message, folder_type::sent)) {
        for (auto& row : in_row_order(reply_message->to()))
            if (row->mail() && !is_own(own, *row)) collected.add(row);
    }
    auto from = reply_message->from();
    if (from && from->mail() && !collected.has(*from->mail()) && !is_own(own, *from))
        collected.add(from);
    if (collected.empty() && from && from->mail()) collected.add(from);
    return collected.rows();
}

VKOAddressRows VKODraftRecipientUtility::cc_recipients(
    composer_type type, const VKOAccount& sender,
    const std::shared_ptr<VKOMessage>& reply_message) {
    if (!reply_message) return {};
    const auto own = VKOAccountUtility::account_addresses(sender);
    collected_addresses collected;
    for (auto& row : in_row_order(reply_message->cc()))
        if (row->mail() && !is_own(own, *row)) collected.add(row);
    return collected.rows();
}

VKOAddressRows VKODraftRecipientUtility::bcc_recipients(
    const std::shared_ptr<VKOMessage>& reply_message) {
    if (!reply_message) return {};
    collected_addresses collected;
    for (auto& row : in_row_order(reply_message->bcc()))
        if (row->mail()) collected.add(row);
    return collected.rows();
}
