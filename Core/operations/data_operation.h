// VKODataOperation<T>: an operation whose body runs inside one write
// transaction of the default data stack, on the stack's writer queue.
//
// Needs: the default stack with its store added. Produces: the body's return
// value as `result` (a snapshot, a plain value, or an entity object of the
// transaction, which is detached once the transaction has ended: fetch it
// again in another context to follow its relationships). The changes are
// committed when the body returns; a throwing body rolls everything back and
// the operation ends with that error (a failed commit the same way). It never
// commits, rolls back or retries by itself; running it twice runs the body
// twice. A cancel before the body starts or while it runs rolls the
// transaction back: a cancelled operation has written nothing. Without a
// store: data_error::missing_transaction. Without an override
// of `data` and without `data_block`: operation_error::not_implemented.
// Use std::monostate as T for a body with no result.
#pragma once

#include <any>
#include <functional>
#include <memory>

#include "Core/error/errors.h"
#include "Core/operations/operation.h"
#include "platform/entity/stack.h"

template <class T>
class VKODataOperation : public VKOOperation<T> {
  public:
    using data_body = std::function<T(platform::entity::transaction&)>;

    // When set, the body of the transaction in place of data().
    data_body data_block;

    // The body; runs on the store's writer queue inside the transaction.
    virtual T data(platform::entity::transaction& transaction) {
        throw VKOError(operation_error::not_implemented);
    }

    void execute() override {
        auto stack = platform::entity::stack::default_stack();
        if (!stack || !stack->has_store()) {
            this->finish({}, std::make_exception_ptr(VKOError(data_error::missing_transaction)));
            return;
        }
        auto self = std::static_pointer_cast<VKODataOperation<T>>(this->shared_from_this());
        auto value = std::make_shared<std::any>();
        stack->perform_write(
            [self, value](platform::entity::transaction& tx) {
                // The queued body may run after a cancel has already ended
                // the operation.
                if (self->is_cancelled()) throw cancelled_write{};
                *value = self->data_block ? self->data_block(tx) : self->data(tx);
                if (self->is_cancelled()) throw cancelled_write{};
            },
            [self, value](std::exception_ptr error) {
                if (error && is_cancelled_write(error))
                    self->finish({}, nullptr);
                else if (error)
                    self->finish({}, error);
                else
                    self->finish(std::move(*value), nullptr);
            });
    }

  private:
    struct cancelled_write {};
    static bool is_cancelled_write(std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const cancelled_write&) {
            return true;
        } catch (...) {
            return false;
        }
    }
};
