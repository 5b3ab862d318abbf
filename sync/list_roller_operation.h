// VKOListRollerOperation<T>: the paging loop over a Gmail listing.
//
// Needs: a subclass that builds one page operation from a page token and
// reads the next page token and the page's item count from the results of
// that page's children. Produces: the elements of every page's result (a
// std::vector<T>), in page order, once the listing ends: at a page without a
// next token, an empty page, or when is_finished says the budget is spent
// (checked between pages, so the last page may overshoot it). Fails with the
// first failing page's error (what earlier pages stored stays stored) or with
// make_page_operation's. Runs once; pages run one at a time on sub_queue.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Core/error/errors.h"
#include "Core/logging/log.h"
#include "Core/operations/operation.h"
#include "platform/google/rest_query.h"

// The next page token and item count of a users.threads.list answer; none
// for any other result.
std::optional<std::string> threads_list_next_page_token(const std::any& result);
std::optional<std::uint64_t> threads_list_page_count(const std::any& result);

template <class T>
class VKOListRollerOperation : public VKOOperation<std::vector<T>> {
  public:
    std::vector<T> progressive_results;
    std::uint64_t progressive_counter = 0;
    std::uint64_t max_results = 10;
    std::uint64_t max_gmail_fetch_results = 10;
    std::uint64_t max_chunk_size = 10;
    std::uint64_t round = 0;

    virtual std::shared_ptr<VKOBaseOperation> make_page_operation(
        const std::optional<std::string>& page_token) = 0;
    virtual std::optional<std::string> next_page_token(const std::any& result) = 0;
    virtual std::optional<std::uint64_t> page_count(const std::any& result) = 0;
    virtual bool is_finished() { return progressive_counter >= max_results; }

    void execute() override { start_page(std::nullopt); }

  private:
    void start_page(const std::optional<std::string>& page_token) {
        ++round;
        std::shared_ptr<VKOBaseOperation> page;
        try {
            page = make_page_operation(page_token);
        } catch (...) {
            this->finish({}, std::current_exception());
            return;
        }
        std::weak_ptr<VKOBaseOperation> weak =
            std::static_pointer_cast<VKOBaseOperation>(this->shared_from_this());
        // The page is no child of the roller: its failure reaches the roller
        // only here.
        page->set_complete_block([weak](const std::shared_ptr<VKOBaseOperation>& finished) {
            auto self = std::static_pointer_cast<VKOListRollerOperation<T>>(weak.lock());
            if (self && finished) self->page_completed(*finished);
        });
        this->sub_queue().add_operation(page);
    }

    void page_completed(const VKOBaseOperation& page) {
        if (auto error = page.error_ptr()) {
            this->finish({}, error);
            return;
        }
        if (this->is_cancelled()) {
            this->finish({}, nullptr);
            return;
        }
        if (auto elements = page.template result_as<std::vector<T>>())
            progressive_results.insert(progressive_results.end(), elements->begin(),
                                       elements->end());
        for (const auto& child : page.children_ops()) {
            auto result = child->result();
            auto token = next_page_token(result);
            if (!token) continue;
            auto count = page_count(result);
            if (!count) continue;
            progressive_counter += *count;
            if (*count == 0 || is_finished()) break;
            // A server that hands out a token twice would page for ever.
            if (!used_tokens_.insert(*token).second) {
                ::log_error("list roller repeated page token");
                break;
            }
            start_page(token);
            return;
        }
        finish_roller();
    }

    void finish_roller() { this->finish(std::move(progressive_results), nullptr); }

    std::set<std::string> used_tokens_;
};

class VKOMessage;

// A roller over users.threads.list pages whose pages produce message rows:
// the token and the count come from the page's list answer.
class VKOThreadsListRollerOperation : public VKOListRollerOperation<std::shared_ptr<VKOMessage>> {
  public:
    std::optional<std::string> next_page_token(const std::any& result) override {
        return threads_list_next_page_token(result);
    }
    std::optional<std::uint64_t> page_count(const std::any& result) override {
        return threads_list_page_count(result);
    }
};
