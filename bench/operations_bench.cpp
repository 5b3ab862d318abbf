// The cost of the operation framework itself: an empty operation through a
// width-1 queue (one at a time, and a batch of 1,000), and a composite that
// chains 1,000 empty children.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Core/operations/base_operation.h"
#include "Core/operations/chain.h"

namespace {

// Calls finish() directly from execute() with an empty result, so a timing reflects the framework
// around the operation and not any work in it.
class Empty : public VKOBaseOperation {
  public:
    void execute() override { finish({}, nullptr); }
};

class Chain : public VKOBaseOperation {
  public:
    explicit Chain(int steps) : steps_(steps) {}
    // Children are built here, not in the constructor, so their allocation falls within the
    // composite's run and is timed with it.
    void execute() override {
        VKOOperationList children;
        children.reserve(steps_);
        for (int i = 0; i < steps_; ++i) children.push_back(std::make_shared<Empty>());
        run_children(children, chain_mode::op_none);
    }

  private:
    int steps_;
};

void BM_EmptyOperationWidthOne(benchmark::State& state) {
    // Created before the loop, so queue setup stays out of the timings.
    platform::operation_queue queue("bench", 1);
    for (auto _ : state) {
        auto op = std::make_shared<Empty>();
        queue.add_operation(op);
        // Waiting here keeps one operation outstanding at a time, so an iteration covers the full
        // round trip, not just submission.
        op->wait_until_finished();
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall-clock time includes the time this thread spends blocked in the wait, which its CPU time
// would miss.
BENCHMARK(BM_EmptyOperationWidthOne)->UseRealTime();

void BM_ThousandEmptyOperationsWidthOne(benchmark::State& state) {
    platform::operation_queue queue("bench", 1);
    for (auto _ : state) {
        std::vector<std::shared_ptr<platform::operation>> ops;
        ops.reserve(1000);
        for (int i = 0; i < 1000; ++i) ops.push_back(std::make_shared<Empty>());
        queue.add_operations(ops, true);
    }
    // The factor must match the loop bound above: 10 iterations report 10,000 items.
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ThousandEmptyOperationsWidthOne)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChainOfThousandSteps(benchmark::State& state) {
    platform::operation_queue queue("bench", 1);
    for (auto _ : state) {
        auto composite = std::make_shared<Chain>(1000);
        queue.add_operation(composite);
        composite->wait_until_finished();
    }
    // Counts children, not composites, so the rate compares directly with the batch benchmark;
    // keep it equal to Chain's argument.
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ChainOfThousandSteps)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
