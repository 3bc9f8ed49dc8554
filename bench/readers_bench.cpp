// SPDX-License-Identifier: Apache-2.0
// Several readers in one process: N readers (1, 8, 32), each with its own
// simulator pacing at the line's speed and its own thread, all calling at
// once. Per exchange, over every call of every reader:
//   over_ms   median (wall time of the call - its floor), the floor being the
//             line time of its bytes plus the simulator's processing delay
//   cpu_us    median CPU time of the calling thread
//   *_p90     the 90th percentiles
// A driver whose readers do not wait for each other keeps both flat as N
// grows; bench/report.py sets them beside N = 1.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "simulator.h"
#include "tavor32.h"

namespace {

using tavor32::bench::Samples;
using tavor32::sim::Simulator;
using tavor32::sim::SimulatorOptions;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::microseconds kProcessingDelay{2000};
using tavor32::bench::kBitsPerByte;

struct Command {
  const char* name;
  int exchanges;
  int line_bytes;  // sent and received
  std::int16_t (*call)(tavor32_reader*);
};

const Command kCommands[] = {
    // 53 02 0B p sum / 53 01 01 01
    {"beep", 1, 5 + 4, [](tavor32_reader* r) { return tavor32_beep(r, 0x05); }},
    // twice 53 02 02 34 36 / 53 05 01 p0 p1 p2 p3 sum
    {"page_read", 2, 2 * (5 + 8), [](tavor32_reader* r) {
       std::uint8_t page[4];
       return tavor32_page_read(r, 3, page);
     }},
};

std::int64_t ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double FloorMs(const Command& c, std::uint32_t baud) {
  return c.line_bytes * kBitsPerByte * 1000.0 / baud +
         c.exchanges * std::chrono::duration<double, std::milli>(kProcessingDelay).count();
}

struct ReaderRun {
  std::vector<double> over_ms;  // per exchange
  std::vector<double> cpu_us;   // per exchange
  int wrong = 0;
};

void Readers(benchmark::State& state, const Command& command, int readers, std::uint32_t baud, int calls) {
  std::vector<std::unique_ptr<Simulator>> sims;
  std::vector<tavor32_reader*> handles;
  SimulatorOptions options;
  options.processing_delay = kProcessingDelay;
  for (int i = 0; i < readers; ++i) {
    sims.push_back(std::make_unique<Simulator>(options));
    tavor32_reader* reader = nullptr;
    if (tavor32_open(sims.back()->Path().c_str(), baud, &reader) != TAVOR32_OK) {
      state.SkipWithError("a reader did not open");
      for (tavor32_reader* opened : handles) tavor32_close(opened);
      return;
    }
    handles.push_back(reader);
  }
  const double floor_ms = FloorMs(command, baud);
  Samples over, cpu;
  int wrong = 0;
  for (auto _ : state) {
    std::vector<ReaderRun> runs(readers);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
      threads.emplace_back([&, i] {
        ReaderRun& run = runs[i];
        ++ready;
        while (ready.load() < readers) std::this_thread::yield();
        for (int call = 0; call < calls; ++call) {
          const std::int64_t cpu0 = ThreadCpuNs();
          const auto t0 = Clock::now();
          const std::int16_t result = command.call(handles[i]);
          const auto t1 = Clock::now();
          const std::int64_t cpu1 = ThreadCpuNs();
          if (result != TAVOR32_OK) ++run.wrong;
          const double wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
          run.over_ms.push_back((wall_ms - floor_ms) / command.exchanges);
          run.cpu_us.push_back(static_cast<double>(cpu1 - cpu0) / 1000.0 / command.exchanges);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const ReaderRun& run : runs) {
      for (const double value : run.over_ms) over.Add(value);
      for (const double value : run.cpu_us) cpu.Add(value);
      wrong += run.wrong;
    }
  }
  for (tavor32_reader* reader : handles) tavor32_close(reader);
  state.counters["readers"] = readers;
  state.counters["baud"] = baud;
  state.counters["calls"] = static_cast<double>(over.Count());
  state.counters["wrong"] = wrong;
  state.counters["floor_ms"] = floor_ms;
  state.counters["over_ms"] = over.Median();
  state.counters["over_ms_p90"] = over.Percentile(90);
  state.counters["cpu_us"] = cpu.Median();
  state.counters["cpu_us_p90"] = cpu.Percentile(90);
}

void Register(bool quick) {
  for (const Command& command : kCommands) {
    for (const int readers : {1, 8, 32}) {
      const std::string name = std::string("readers/") + command.name + "/" + std::to_string(readers);
      benchmark::RegisterBenchmark(name.c_str(), [&command, readers, quick](benchmark::State& state) {
        Readers(state, command, readers, 9600, quick ? 10 : 40);
      })->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--quick") {
      quick = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  Register(quick);
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
