// VKOLruCache: a small thread-safe cache from key to value. With a count
// limit it drops the least recently used entries beyond it; with limit 0 it
// keeps everything until removed. Every call takes one short lock, so
// readers on the main thread never wait for work.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

template <class Key, class Value, class Hash = std::hash<Key>>
class VKOLruCache {
  public:
    explicit VKOLruCache(std::size_t count_limit = 0) : limit_(count_limit) {}
    VKOLruCache(const VKOLruCache&) = delete;
    VKOLruCache& operator=(const VKOLruCache&) = delete;

    // The value, now the most recently used.
    std::optional<Value> get(const Key& key) {
        std::lock_guard lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }

    void set(const Key& key, Value value) {
        std::lock_guard lock(mutex_);
        auto it = index_.find(key);
        if (it != index_.end()) {
            it->second->second = std::move(value);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
        if (limit_ > 0 && order_.size() > limit_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

    void remove(const Key& key) {
        std::lock_guard lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) return;
        order_.erase(it->second);
        index_.erase(it);
    }

    void clear() {
        std::lock_guard lock(mutex_);
        index_.clear();
        order_.clear();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return order_.size();
    }

  private:
    using entry = std::pair<Key, Value>;
    std::size_t limit_;
    mutable std::mutex mutex_;
    std::list<entry> order_;
    std::unordered_map<Key, typename std::list<entry>::iterator, Hash> index_;
};
