// SPDX-License-Identifier: Apache-2.0
// Threads that call one reader back to back, and how long each call waited
// for its turn. Shared by the Linux suite and the Windows one (under Wine).
//
// A call's wait is told in calls as well as in time: the calls that other
// threads of the group finished while it ran. A reader that serves its calls
// in the order they come lets each other thread finish at most the one call
// it had queued ahead; a thread that falls behind on its way into the
// library (preempted before it takes its turn) may see one more from a
// thread, so the bound checked is twice that.
#pragma once

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavor32.h"

namespace tavor32::turns {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// One call: "" when its result is right, otherwise what was wrong.
using CallFunction = std::function<std::string(int thread, int call)>;

struct ThreadTally {
  int calls = 0;
  std::vector<std::string> wrong;
  int most_overtaken = 0;  // calls of other threads finished during one call
  std::chrono::milliseconds longest{0};
};

struct GroupTally {
  std::vector<ThreadTally> threads;
  std::chrono::milliseconds ran{0};
  int Calls() const {
    int total = 0;
    for (const ThreadTally& thread : threads) total += thread.calls;
    return total;
  }
  // The reader is never idle: the mean time a call holds it.
  double MeanCallMs() const { return Calls() == 0 ? 0.0 : static_cast<double>(ran.count()) / Calls(); }
  int MostOvertaken() const {
    int most = 0;
    for (const ThreadTally& thread : threads) most = std::max(most, thread.most_overtaken);
    return most;
  }
  std::chrono::milliseconds Longest() const {
    std::chrono::milliseconds longest{0};
    for (const ThreadTally& thread : threads) longest = std::max(longest, thread.longest);
    return longest;
  }
  // What a fair reader allows a call: the calls queued ahead of it.
  int OvertakenBound() const { return 2 * (static_cast<int>(threads.size()) - 1); }
};

// A group of threads on one reader. Several groups run at the same time,
// each on a reader of its own.
struct Group {
  int threads = 0;
  CallFunction call;
};

inline std::vector<GroupTally> CallBackToBack(const std::vector<Group>& groups, std::chrono::milliseconds duration) {
  std::vector<GroupTally> tallies(groups.size());
  std::vector<std::atomic<int>> finished(groups.size());
  std::vector<std::thread> workers;
  const Clock::time_point start = Clock::now();
  const Clock::time_point stop_at = start + duration;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    tallies[g].threads.resize(static_cast<std::size_t>(groups[g].threads));
    for (int t = 0; t < groups[g].threads; ++t) {
      workers.emplace_back([&, g, t] {
        ThreadTally& tally = tallies[g].threads[static_cast<std::size_t>(t)];
        while (Clock::now() < stop_at) {
          const int before = finished[g].load();
          const Clock::time_point called = Clock::now();
          std::string wrong = groups[g].call(t, tally.calls);
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - called);
          const int overtaken = finished[g].fetch_add(1) - before;
          if (!wrong.empty()) tally.wrong.push_back(std::move(wrong));
          tally.most_overtaken = std::max(tally.most_overtaken, overtaken);
          tally.longest = std::max(tally.longest, took);
          ++tally.calls;
        }
      });
    }
  }
  for (std::thread& worker : workers) worker.join();
  const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  for (GroupTally& tally : tallies) tally.ran = ran;
  return tallies;
}

// The beep parameter of call `call` of thread `thread`: the thread in the
// top two bits, the call's number among the thread's beeps below, so the
// simulator's record tells whose beep it heard.
inline std::uint8_t BeepParameter(int thread, int beep) {
  return static_cast<std::uint8_t>((thread << 6) | (beep & 0x3F));
}

// The calls of the two tests of both suites: a beep and a page read by
// turns, the page's bytes checked against a simulator whose page n holds
// {identity, n, identity, n}.
inline std::string PageWrong(const char* name, std::int16_t result, const std::uint8_t* page, std::uint8_t identity,
                             std::uint8_t number) {
  if (result == TAVOR32_OK && page[0] == identity && page[1] == number && page[2] == identity && page[3] == number) {
    return "";
  }
  return std::string(name) + " gave " + std::to_string(result) + " for page " + std::to_string(number);
}

// Through the legacy names, on the default reader; thread t reads page t.
inline Group LegacyGroup(int threads, std::uint8_t identity) {
  return {threads, [identity](int thread, int call) -> std::string {
            if (call % 2 == 0) {
              const std::int16_t beep = AT88RF256_12_Beep(BeepParameter(thread, call / 2));
              return beep == TAVOR32_OK ? "" : "Beep gave " + std::to_string(beep);
            }
            std::uint8_t page[4] = {};
            const auto number = static_cast<std::uint8_t>(thread);
            return PageWrong("ReadPage", AT88RF256_12_ReadPage(page, number), page, identity, number);
          }};
}

// Through the handle face, on `reader`.
inline Group HandleGroup(tavor32_reader* reader, int threads, std::uint8_t identity) {
  return {threads, [reader, identity](int thread, int call) -> std::string {
            if (call % 2 == 0) {
              const std::int16_t beep = tavor32_beep(reader, BeepParameter(thread, call / 2));
              return beep == TAVOR32_OK ? "" : "beep gave " + std::to_string(beep);
            }
            std::uint8_t page[4] = {};
            const auto number = static_cast<std::uint8_t>(thread);
            return PageWrong("page_read", tavor32_page_read(reader, number, page), page, identity, number);
          }};
}

// The beeps each thread of a group made (every other call, from the first).
inline std::vector<int> BeepsMade(const GroupTally& tally) {
  std::vector<int> beeps;
  for (const ThreadTally& thread : tally.threads) beeps.push_back((thread.calls + 1) / 2);
  return beeps;
}

// Checks the beeps a simulator heard (the request frames, in the order they
// came) against `beeps[t]`, the number of beeps thread t made: every beep
// arrived once, each thread's in its own order. "" when they did.
inline std::string CheckBeeps(const std::vector<Bytes>& requests, const std::vector<int>& beeps) {
  constexpr std::uint8_t kBeepCode = 0x0B;
  std::vector<int> heard(beeps.size(), 0);
  for (const Bytes& request : requests) {
    if (request.size() != 5 || request[2] != kBeepCode) continue;
    const auto thread = static_cast<std::size_t>(request[3] >> 6);
    if (thread >= beeps.size()) return "a beep of no thread: " + std::to_string(request[3]);
    if (request[3] != BeepParameter(static_cast<int>(thread), heard[thread])) {
      return "thread " + std::to_string(thread) + "'s beep " + std::to_string(heard[thread]) + " came as " +
             std::to_string(request[3] & 0x3F);
    }
    ++heard[thread];
  }
  for (std::size_t t = 0; t < beeps.size(); ++t) {
    if (heard[t] != beeps[t]) {
      return "thread " + std::to_string(t) + " made " + std::to_string(beeps[t]) + " beeps, the reader heard " +
             std::to_string(heard[t]);
    }
  }
  return "";
}

// One line for the log: calls per thread, the longest wait in calls and in
// time, and the mean call.
inline std::string Describe(const GroupTally& tally) {
  std::string text = "calls per thread:";
  for (const ThreadTally& thread : tally.threads) text += " " + std::to_string(thread.calls);
  text += "; most calls finished by others during one call: " + std::to_string(tally.MostOvertaken()) +
          "; longest call " + std::to_string(tally.Longest().count()) + " ms; mean call " +
          std::to_string(static_cast<int>(tally.MeanCallMs())) + " ms";
  return text;
}

// The checks of one group: every result right, every beep heard once in
// its thread's order, and no call waiting for more than the calls queued
// ahead of it, in calls and in time (a few calls' worth, never seconds). The
// figures go to the log.
inline void ExpectTurnsTaken(const char* label, const GroupTally& tally, const std::vector<Bytes>& requests) {
  SCOPED_TRACE(label);
  std::printf("%s: %s\n", label, Describe(tally).c_str());
  for (const ThreadTally& thread : tally.threads) {
    EXPECT_GT(thread.calls, 0);
    EXPECT_TRUE(thread.wrong.empty()) << thread.wrong.size() << " wrong, the first: " << thread.wrong.front();
  }
  EXPECT_EQ(CheckBeeps(requests, BeepsMade(tally)), "");
  EXPECT_LE(tally.MostOvertaken(), tally.OvertakenBound());
  const auto threads = static_cast<double>(tally.threads.size());
  EXPECT_LT(static_cast<double>(tally.Longest().count()), 2 * threads * tally.MeanCallMs() + 500);
}

}  // namespace tavor32::turns
