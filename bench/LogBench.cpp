// Producer-side cost of one log line: the engine's buildLog against spdlog's asynchronous logger
// writing the same line to a null sink. Both run in batches of kBatch calls; only the calls are
// timed, and between batches the engine's rings are emptied (untimed), as the writer thread does
// every period, so no batch overruns a ring. Standard output goes to /dev/null for the run.
#include <benchmark/benchmark.h>

#include <spdlog/async.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>

#include "Log.h"

namespace
{
constexpr int kBatch = 64;

using Clock = std::chrono::steady_clock;

// Time is reported per batch; the counter per_call is the cost of one call.
void PerCall(benchmark::State& state)
{
    state.counters["per_call"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BuildLog(benchmark::State& state)
{
    CLog& log = *CLog::getInstance();
    std::int64_t size = 0;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            buildLog("download", ELogLevel::Info, " Download progress for ", "product_sku_1", " : ", size++);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        log.FlushNow();
    }
    PerCall(state);
}

std::shared_ptr<spdlog::logger> SpdLogger()
{
    static std::shared_ptr<spdlog::logger> logger = []
    {
        spdlog::init_thread_pool(8192, 1);
        auto made = std::make_shared<spdlog::async_logger>(
            "download", std::make_shared<spdlog::sinks::null_sink_mt>(), spdlog::thread_pool(),
            spdlog::async_overflow_policy::block);
        made->set_pattern("[LOG] %-6o | %-5t | %-15n | %-6l | %v");
        return made;
    }();
    return logger;
}

void BM_SpdlogAsync(benchmark::State& state)
{
    const std::shared_ptr<spdlog::logger> logger = SpdLogger();
    std::int64_t size = 0;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            logger->info(" Download progress for {} : {}", "product_sku_1", size++);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    PerCall(state);
}

BENCHMARK(BM_BuildLog)->UseManualTime()->Threads(1)->Threads(2);
BENCHMARK(BM_SpdlogAsync)->UseManualTime()->Threads(1)->Threads(2);
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Results go to standard error: standard output is the log's sink and is silenced.
    const int results = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    CLog::getInstance()->SetCategoryLevel("download", ELogLevel::Info);

    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    CLog::destroyInstance();
    ::dup2(results, STDOUT_FILENO);
    return 0;
}
