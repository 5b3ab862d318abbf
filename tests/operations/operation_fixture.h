// Shared pieces of the operation tests: steps with a body given by the test,
// a composite that chains given children, and the lines of the shared logger.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <any>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Core/logging/logger.h"
#include "Core/operations/base_operation.h"
#include "Core/operations/chain.h"
#include "platform/foundation/user_defaults.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_env.h"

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

enum class log_level { verbose, warn, error };

struct log_line {
    log_level level;
    std::string text;
};

// Receives the shared logger's lines as its system log does.
class capture_sink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<log_line> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        log_level level = msg.level >= spdlog::level::err    ? log_level::error
                          : msg.level == spdlog::level::warn ? log_level::warn
                                                             : log_level::verbose;
        lines_.push_back({level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<log_line> lines_;
};

// The process's logger, set up once in the development environment (all
// levels) with the capturing sink as its system log.
inline capture_sink& captured_log() {
    static platform::user_defaults defaults(test_root() / "log-defaults.json");
    static const std::shared_ptr<capture_sink> sink = [] {
        auto s = std::make_shared<capture_sink>();
        VKOLogger::options opts;
        opts.defaults = &defaults;
        opts.log_folder = test_root() / "Logs";
        opts.system_log = s;
        VKOLogger::shared().setup(VKOEnvironment::dev, opts);
        return s;
    }();
    return *sink;
}

class OperationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VKOLogger::shared().flush();
        first_line_ = captured_log().lines().size();
    }

    // What the process logged since the test began.
    std::vector<log_line> lines() {
        VKOLogger::shared().flush();
        auto all = captured_log().lines();
        return {all.begin() + static_cast<std::ptrdiff_t>(first_line_), all.end()};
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
    std::size_t first_line_ = 0;
};

}  // namespace kova_test
