// Shared pieces of the operation tests: steps with a body given by the test,
// a composite that chains given children, and a watcher of the framework's
// log lines.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Core/operations/base_operation.h"
#include "Core/operations/chain.h"
#include "Core/operations/operation_log.h"
#include "tests/support/main_loop.h"

namespace kova_test {

// Runs `body` as its execute; without a body it finishes with `value`.
class Step : public VKOBaseOperation {
  public:
    Step() = default;
    explicit Step(std::any value) : value(std::move(value)) {}

    void execute() override {
        ++runs;
        if (body) {
            body(*this);
        } else {
            finish(value, nullptr);
        }
    }

    std::any value;
    std::function<void(Step&)> body;
    std::atomic<int> runs{0};
};

class OtherStep : public Step {
  public:
    using Step::Step;
};

class Composite : public VKOBaseOperation {
  public:
    void execute() override { run_children(children, mode, op_class); }

    VKOOperationList children;
    chain_mode mode = chain_mode::op_none;
    std::optional<std::type_index> op_class;
};

// A body that throws `e`.
template <class E>
std::function<void(Step&)> throwing(E e) {
    return [e](Step&) { throw e; };
}

// A body that never finishes by itself.
inline void stays_open(Step&) {}

struct log_line {
    operation_log_level level;
    std::string text;
};

class OperationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_operation_log_watcher([this](operation_log_level level, std::string_view text) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::string(text)});
        });
    }
    void TearDown() override { set_operation_log_watcher({}); }

    std::vector<log_line> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(l.text);
        return out;
    }
    static bool finished(const std::shared_ptr<VKOBaseOperation>& op) {
        return run_until([&] { return op->is_finished(); });
    }
    static bool executing(const std::shared_ptr<VKOBaseOperation>& op) {
        return run_until([&] { return op->is_executing(); });
    }

    platform::operation_queue queue_{"test", 1};

  private:
    std::mutex mutex_;
    std::vector<log_line> lines_;
};

}  // namespace kova_test
