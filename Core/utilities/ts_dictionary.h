// VKOTSDictionary: a dictionary shared by several queues that is only ever
// touched on its own serial queue ("TSDict_" + name).
//
// perform() schedules a block on that queue and returns at once; the block
// gets the dictionary, or nullptr when the VKOTSDictionary was destroyed before
// the block ran. Blocks run one at a time in the order scheduled, so a
// test-and-set done inside one block never races another. There is no
// synchronous read, and a block must never wait for another block of the same
// dictionary (it would wait for itself).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/dispatch/queue.h"

template <class Key, class Value, class Hash = std::hash<Key>>
class VKOTSDictionary {
  public:
    using dictionary = std::unordered_map<Key, Value, Hash>;

    explicit VKOTSDictionary(std::string name)
        : name_(std::move(name)),
          queue_(platform::serial_queue("TSDict_" + name_)),
          dict_(std::make_shared<dictionary>()) {}

    const std::string& name() const { return name_; }
    const platform::dispatch_queue& queue() const { return queue_; }

    void perform(std::function<void(dictionary*)> block) {
        queue_.async([weak = std::weak_ptr(dict_), block = std::move(block)] {
            auto dict = weak.lock();
            block(dict.get());
        });
    }

  private:
    std::string name_;
    platform::dispatch_queue queue_;
    // Shared with running blocks only while they run.
    std::shared_ptr<dictionary> dict_;
};
