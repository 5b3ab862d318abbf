#include "platform/dispatch/queue.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/timer_service.h"

namespace platform {

namespace detail {

class queue_impl {
  public:
    explicit queue_impl(std::string label) : label_(std::move(label)) {}
    virtual ~queue_impl() = default;
    queue_impl(const queue_impl&) = delete;
    queue_impl& operator=(const queue_impl&) = delete;

    const std::string& label() const { return label_; }
    virtual void async(std::function<void()> work) = 0;
    virtual void sync(const std::function<void()>& work) = 0;
    virtual bool is_current() const;

  private:
    std::string label_;
};

namespace {

// The queues whose blocks the calling thread is running, innermost last (a
// block may sync onto another queue, which runs on the same thread).
thread_local std::vector<const queue_impl*> t_running;

class running_scope {
  public:
    explicit running_scope(const queue_impl* q) { t_running.push_back(q); }
    ~running_scope() { t_running.pop_back(); }
    running_scope(const running_scope&) = delete;
    running_scope& operator=(const running_scope&) = delete;
};

void refuse_sync_onto_self(const queue_impl& q) {
    if (q.is_current()) {
        throw std::logic_error("dispatch sync onto the queue that is running: " + q.label());
    }
}

// Worker threads shared by all queues. A new worker starts whenever a job
// arrives and no worker is idle; an idle worker leaves after a while.
class thread_pool {
  public:
    static thread_pool& instance() {
        // Lives as long as the process: detached workers may still run while
        // static objects are destroyed at exit.
        static thread_pool& pool = *new thread_pool();
        return pool;
    }

    void submit(std::function<void()> job) {
        bool spawn = false;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            if (idle_ < jobs_.size()) {
                spawn = true;
                ++idle_;  // counted as idle until it takes its first job
            }
        }
        if (spawn) {
            std::thread([this] { work(); }).detach();
        } else {
            wake_.notify_one();
        }
    }

  private:
    static constexpr auto kIdleExit = std::chrono::seconds(30);

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (jobs_.empty() &&
                !wake_.wait_for(lock, kIdleExit, [this] { return !jobs_.empty(); })) {
                --idle_;
                return;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            --idle_;
            lock.unlock();
            job();
            job = nullptr;  // release what the job holds before going idle
            lock.lock();
            ++idle_;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
};

// A one-shot signal from one thread to another.
class latch {
  public:
    // Notifies under the lock: the waiter may destroy the latch as soon as it
    // sees it open.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Runs one block at a time. The right to run the queue ("owned") belongs to a
// pool job that drains it, or to a sync caller that runs its block inline; a
// sync block waiting in line is handed that right when its turn comes.
class serial_impl final : public queue_impl, public std::enable_shared_from_this<serial_impl> {
  public:
    using queue_impl::queue_impl;

    void async(std::function<void()> work) override {
        std::unique_lock lock(mutex_);
        items_.push_back({std::move(work), nullptr});
        if (!owned_) {
            owned_ = true;
            lock.unlock();
            schedule_drain();
        }
    }

    void sync(const std::function<void()>& work) override {
        refuse_sync_onto_self(*this);
        std::unique_lock lock(mutex_);
        if (owned_ || !items_.empty()) {
            auto turn = std::make_shared<latch>();
            items_.push_back({nullptr, turn});
            lock.unlock();
            turn->wait();
        } else {
            owned_ = true;
            lock.unlock();
        }
        struct release_on_exit {
            serial_impl& q;
            ~release_on_exit() { q.release(); }
        } release{*this};
        running_scope scope(this);
        work();
    }

  private:
    struct item {
        std::function<void()> work;
        std::shared_ptr<latch> sync_turn;
    };

    void schedule_drain() {
        thread_pool::instance().submit([self = shared_from_this()] { self->drain(); });
    }

    void drain() {
        for (;;) {
            std::unique_lock lock(mutex_);
            if (items_.empty()) {
                owned_ = false;
                return;
            }
            item next = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            if (next.sync_turn) {
                next.sync_turn->open();  // the sync caller owns the queue now
                return;
            }
            running_scope scope(this);
            next.work();
        }
    }

    void release() {
        std::unique_lock lock(mutex_);
        if (items_.empty()) {
            owned_ = false;
        } else {
            lock.unlock();
            schedule_drain();
        }
    }

    std::mutex mutex_;
    std::deque<item> items_;
    bool owned_ = false;
};

class concurrent_impl final : public queue_impl,
                              public std::enable_shared_from_this<concurrent_impl> {
  public:
    using queue_impl::queue_impl;

    void async(std::function<void()> work) override {
        thread_pool::instance().submit([self = shared_from_this(), work = std::move(work)] {
            running_scope scope(self.get());
            work();
        });
    }

    void sync(const std::function<void()>& work) override {
        refuse_sync_onto_self(*this);
        running_scope scope(this);
        work();
    }
};

// Hands blocks to GLib's default main context through one idle source at a
// time; each dispatch runs the blocks queued so far, in order.
class main_impl final : public queue_impl {
  public:
    main_impl() : queue_impl("main") {}

    void async(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
        if (!source_pending_) {
            source_pending_ = true;
            GSource* source = g_idle_source_new();
            g_source_set_priority(source, G_PRIORITY_DEFAULT);
            g_source_set_callback(source, &main_impl::dispatch, this, nullptr);
            g_source_attach(source, g_main_context_default());
            g_source_unref(source);
        }
    }

    void sync(const std::function<void()>& work) override {
        refuse_sync_onto_self(*this);
        latch done;
        std::exception_ptr failure;
        async([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            done.open();
        });
        done.wait();
        if (failure) std::rethrow_exception(failure);
    }

    bool is_current() const override { return is_main_thread(); }

  private:
    static gboolean dispatch(gpointer self) {
        auto* q = static_cast<main_impl*>(self);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(q->mutex_);
            batch.swap(q->items_);
            q->source_pending_ = false;
        }
        running_scope scope(q);
        for (auto& work : batch) work();
        return G_SOURCE_REMOVE;
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> items_;
    bool source_pending_ = false;
};

}  // namespace

bool queue_impl::is_current() const {
    return std::find(t_running.begin(), t_running.end(), this) != t_running.end();
}

}  // namespace detail

const std::string& dispatch_queue::label() const {
    return impl_->label();
}

void dispatch_queue::async(std::function<void()> work) const {
    impl_->async(std::move(work));
}

void dispatch_queue::sync(const std::function<void()>& work) const {
    impl_->sync(work);
}

void dispatch_queue::after(clock::duration delay, std::function<void()> work) const {
    detail::timer_service::instance().schedule(
        current_clock()->now() + delay,
        [q = *this, work = std::move(work)]() mutable { q.async(std::move(work)); });
}

bool dispatch_queue::is_current() const {
    return impl_->is_current();
}

dispatch_queue serial_queue(std::string label) {
    return dispatch_queue(std::make_shared<detail::serial_impl>(std::move(label)));
}

dispatch_queue concurrent_queue(std::string label) {
    return dispatch_queue(std::make_shared<detail::concurrent_impl>(std::move(label)));
}

// Both live as long as the process: worker threads and GLib sources may still
// reach them while static objects are destroyed at exit.
dispatch_queue global_queue() {
    static const dispatch_queue& q = *new dispatch_queue(concurrent_queue("global"));
    return q;
}

dispatch_queue main_queue() {
    static const dispatch_queue& q = *new dispatch_queue(std::make_shared<detail::main_impl>());
    return q;
}

bool is_main_thread() {
    return gettid() == getpid();
}

}  // namespace platform
