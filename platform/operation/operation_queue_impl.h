// The shared state of an operation_queue, kept alive by the queue object and
// by every operation still in it.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/operation/operation.h"

namespace platform::detail {

class operation_queue_impl : public std::enable_shared_from_this<operation_queue_impl> {
  public:
    operation_queue_impl(std::string name, int width, bool on_main)
        : name_(std::move(name)), on_main_(on_main), width_(width) {}

    const std::string& name() const { return name_; }
    int width() const;
    void set_width(int width);
    void add(const std::vector<std::shared_ptr<operation>>& ops);
    std::vector<std::shared_ptr<operation>> operations() const;
    void wait_until_empty() const;

    // Starts whatever the width and the readiness of the waiting operations allow.
    void schedule();
    // An operation of this queue reported finished: frees its slot.
    void finished(const operation* op);

  private:
    struct entry {
        std::shared_ptr<operation> op;
        bool started = false;
    };

    const std::string name_;
    const bool on_main_;
    mutable std::mutex mutex_;
    mutable std::condition_variable empty_cv_;
    int width_;
    int running_ = 0;
    // Not yet finished, by priority (highest first), then in the order added.
    std::list<entry> entries_;
};

}  // namespace platform::detail
