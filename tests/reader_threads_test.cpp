// SPDX-License-Identifier: Apache-2.0
// Readers and threads: several readers at once with no cross-talk, one
// reader shared by several threads, the legacy names from several threads,
// and cancel — of a silent reader, a magnetic wait and a card image — from
// another thread and from a signal handler.
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tag_test_support.h"
#include "tavor32.h"
#include "turns.h"

namespace {

using tagtest::Bytes;
using tagtest::Frame;
using tavor32::sim::DeviceState;
using tavor32::sim::Fault;
using tavor32::sim::FaultKind;
using tavor32::sim::Simulator;
using tavor32::sim::SimulatorOptions;
using Clock = std::chrono::steady_clock;
namespace turns = tavor32::turns;
using std::chrono::milliseconds;

// A cancel ends the call within 50 ms; the tests allow for a loaded machine.
constexpr milliseconds kCancelBound{250};

SimulatorOptions Unpaced() {
  SimulatorOptions options;
  options.pacing = false;
  options.processing_delay = std::chrono::milliseconds(20);
  return options;
}

std::unique_ptr<Simulator> MakeSimulator(std::uint8_t identity) {
  auto sim = std::make_unique<Simulator>(Unpaced());
  sim->Edit([identity](DeviceState& s) {
    s.em4100_code = {identity, identity, 0xE4, 0x10};
    s.at88.pages[7] = {0x70, identity, 0x70, identity};
    for (std::uint8_t page = 0; page < 7; ++page) s.at88.pages[page] = {identity, page, identity, page};
  });
  return sim;
}

tavor32_reader* OpenReader(const Simulator& sim, std::uint32_t baud = 2400) {
  tavor32_reader* reader = nullptr;
  EXPECT_EQ(tavor32_open(sim.Path().c_str(), baud, &reader), TAVOR32_OK);
  return reader;
}

struct ReaderCloser {
  void operator()(tavor32_reader* reader) const { tavor32_close(reader); }
};
using ReaderPtr = std::unique_ptr<tavor32_reader, ReaderCloser>;

// One round of mixed commands on a reader whose simulator carries
// `identity`; counts each wrong result or byte.
int RoundOfCommands(tavor32_reader* reader, std::uint8_t identity, std::uint8_t round) {
  int wrong = 0;
  std::uint8_t code[4] = {};
  if (tavor32_em4100_read(reader, code) != TAVOR32_OK || code[0] != identity || code[2] != 0xE4) ++wrong;
  std::uint8_t page[4] = {};
  const auto page_number = static_cast<std::uint8_t>(round % 7);
  if (tavor32_page_read(reader, page_number, page) != TAVOR32_OK || page[0] != identity || page[1] != page_number) {
    ++wrong;
  }
  if (tavor32_beep(reader, round) != TAVOR32_OK) ++wrong;
  return wrong;
}

TEST(ReaderThreadsTest, EightReadersInEightThreadsNeverCrossTalk) {
  constexpr int kReaders = 8;
  constexpr int kRounds = 12;
  std::vector<std::unique_ptr<Simulator>> sims;
  std::vector<ReaderPtr> readers;
  for (int i = 0; i < kReaders; ++i) {
    sims.push_back(MakeSimulator(static_cast<std::uint8_t>(0x10 + i)));
    readers.emplace_back(OpenReader(*sims.back()));
    ASSERT_NE(readers.back(), nullptr);
  }
  std::array<int, kReaders> wrong{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        wrong[i] += RoundOfCommands(readers[i].get(), static_cast<std::uint8_t>(0x10 + i), static_cast<std::uint8_t>(round));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kReaders; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wrong[i], 0);
    // Each simulator saw its own reader's requests and nothing else, in order.
    std::vector<Bytes> expected;
    for (int round = 0; round < kRounds; ++round) {
      const auto page = static_cast<std::uint8_t>(0x04 | (round % 7) << 4);
      expected.push_back(Frame({0x23}));
      expected.push_back(Frame({0x02, page}));
      expected.push_back(Frame({0x02, page}));
      expected.push_back(Frame({0x0B, static_cast<std::uint8_t>(round)}));
    }
    std::vector<Bytes> seen;
    for (const auto& request : sims[i]->Requests()) seen.push_back(request.bytes);
    EXPECT_EQ(seen, expected);
  }
}

TEST(ReaderThreadsTest, OneReaderSharedByFourThreadsGivesEveryCallItsOwnAnswer) {
  auto sim = MakeSimulator(0x42);
  sim->Edit([](DeviceState& s) {
    for (std::uint8_t location = 0; location < 4; ++location) s.eeprom[location] = static_cast<std::uint8_t>(0xC0 + location);
  });
  ReaderPtr reader(OpenReader(*sim));
  ASSERT_NE(reader, nullptr);
  constexpr int kThreads = 4;
  constexpr int kCalls = 15;
  std::array<int, kThreads> wrong{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < kCalls; ++call) {
        std::uint8_t value = 0;
        if (tavor32_eeprom_read(reader.get(), 0, static_cast<std::uint8_t>(t), &value) != TAVOR32_OK ||
            value != 0xC0 + t) {
          ++wrong[t];
        }
        wrong[t] += RoundOfCommands(reader.get(), 0x42, static_cast<std::uint8_t>(t + call));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_EQ(sim->Requests().size(), static_cast<std::size_t>(kThreads * kCalls * 5));
}

TEST(ReaderThreadsTest, LegacyNamesFromFourThreadsNeverSucceedWithAnotherCallsData) {
  auto sim = MakeSimulator(0x37);
  setenv("TAVOR32_COM1", sim->Path().c_str(), 1);
  ASSERT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
  constexpr int kCalls = 20;
  std::atomic<int> wrong{0};
  const std::vector<std::function<bool()>> calls = {
      [] {
        std::uint8_t page[4] = {};
        return AT88RF256_12_ReadPage(page, 7) == TAVOR32_OK && page[0] == 0x70 && page[1] == 0x37;
      },
      [] {
        std::uint8_t code[4] = {};
        return EM4100_ReadRom(code) == TAVOR32_OK && code[0] == 0x37 && code[2] == 0xE4;
      },
      [] {
        std::uint8_t version[7] = {};
        return GetRfRwVersion_1(version) == TAVOR32_OK && version[0] == 'T' && version[1] == 'V';
      },
      [] { return AT88RF256_12_Beep(3) == TAVOR32_OK; },
  };
  std::vector<std::thread> threads;
  for (const auto& call : calls) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        if (!call()) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  AT88RF256_12_CloseCommPort();
  unsetenv("TAVOR32_COM1");
}

// Calls on one reader take turns in the order they come: two threads on the
// default reader through the legacy names and, at the same time, four on a
// reader of the handle face, each calling back to back for 10 s, alternating
// a beep (whose parameter names the thread and the beep) and a page read.
// No call waits for more than the calls queued ahead of it.
TEST(ReaderThreadsTest, CallsOnOneReaderTakeTurnsInTheOrderTheyCome) {
  auto legacy_sim = MakeSimulator(0x37);
  auto handle_sim = MakeSimulator(0x42);
  setenv("TAVOR32_COM1", legacy_sim->Path().c_str(), 1);
  ASSERT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
  ReaderPtr reader(OpenReader(*handle_sim));
  ASSERT_NE(reader, nullptr);
  const std::vector<turns::GroupTally> tallies = turns::CallBackToBack(
      {turns::LegacyGroup(2, 0x37), turns::HandleGroup(reader.get(), 4, 0x42)}, std::chrono::seconds(10));
  AT88RF256_12_CloseCommPort();
  unsetenv("TAVOR32_COM1");

  const char* labels[] = {"legacy names, 2 threads", "handle face, 4 threads"};
  const Simulator* sims[] = {legacy_sim.get(), handle_sim.get()};
  for (std::size_t g = 0; g < tallies.size(); ++g) {
    std::vector<Bytes> requests;
    for (const auto& request : sims[g]->Requests()) requests.push_back(request.bytes);
    turns::ExpectTurnsTaken(labels[g], tallies[g], requests);
  }
}

// Runs `call` on a thread of its own, cancels it once `in_progress` has
// seen it under way (an event, never a time: on a busy machine the call may
// start late), and returns its result and how long after the cancel it ended.
struct Cancelled {
  std::int16_t result = 0;
  milliseconds after_cancel{0};
};

// How long a call may take to get under way on a busy machine.
constexpr auto kUnderWay = std::chrono::seconds(10);

Cancelled CancelDuring(tavor32_reader* reader, const std::function<std::int16_t()>& call,
                       const std::function<bool()>& in_progress) {
  std::atomic<bool> done{false};
  Cancelled outcome;
  Clock::time_point ended;
  std::thread worker([&] {
    outcome.result = call();
    ended = Clock::now();
    done = true;
  });
  EXPECT_TRUE(in_progress()) << "the call never got under way";
  EXPECT_FALSE(done.load()) << "the call ended before it was cancelled";
  const Clock::time_point cancelled = Clock::now();
  EXPECT_EQ(tavor32_cancel(reader), TAVOR32_OK);
  worker.join();
  outcome.after_cancel = std::chrono::duration_cast<milliseconds>(ended - cancelled);
  return outcome;
}

TEST(ReaderCancelTest, CancelEndsAWaitForASilentReaderAndTheNextCallWorks) {
  auto sim = MakeSimulator(1);
  ReaderPtr reader(OpenReader(*sim));
  sim->Script(0x0B, 1, Fault{FaultKind::kSilence, 0, {}});
  const Cancelled c = CancelDuring(
      reader.get(), [&] { return tavor32_beep(reader.get(), 1); }, [&] { return sim->WaitForRequests(1, kUnderWay); });
  EXPECT_EQ(c.result, TAVOR32_ERR_CANCELLED);
  EXPECT_LT(c.after_cancel, kCancelBound);
  EXPECT_EQ(tavor32_beep(reader.get(), 2), TAVOR32_OK);
}

TEST(ReaderCancelTest, CancelEndsAMagneticWaitAndTheNextCallWorks) {
  auto sim = MakeSimulator(1);
  ReaderPtr reader(OpenReader(*sim, 9600));
  sim->Script(tavor32::sim::kMagRead, 1, Fault{FaultKind::kSilence, 0, {}});
  std::uint8_t data[59];
  std::size_t length = 0;
  const Cancelled c = CancelDuring(
      reader.get(), [&] { return tavor32_mag_read(reader.get(), data, sizeof data, &length); },
      [&] { return sim->WaitForRequests(2, kUnderWay); });  // the clear, then the read that waits for a card
  EXPECT_EQ(c.result, TAVOR32_ERR_CANCELLED);
  EXPECT_LT(c.after_cancel, kCancelBound);
  sim->Edit([](DeviceState& s) { s.mag_data = {'4', '2'}; });
  EXPECT_EQ(tavor32_mag_read(reader.get(), data, sizeof data, &length), TAVOR32_OK);
  EXPECT_EQ(length, 2u);
}

TEST(ReaderCancelTest, CancelEndsACardImageReadPartWayAndTheNextCallWorks) {
  SimulatorOptions paced;  // the image takes 8.5 s at the line's speed
  Simulator sim(paced);
  ReaderPtr reader(OpenReader(sim));
  std::vector<std::uint8_t> image(2048, 0xA5);
  std::atomic<std::uint32_t> received{0};
  const tavor32_progress_fn progress = [](void* user, std::uint32_t done, std::uint32_t) {
    static_cast<std::atomic<std::uint32_t>*>(user)->store(done);
  };
  const Cancelled c = CancelDuring(
      reader.get(), [&] { return tavor32_card_image_read(reader.get(), image.data(), progress, &received); },
      [&] {  // part of the image has come
        const Clock::time_point deadline = Clock::now() + kUnderWay;
        while (received.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
        return received.load() != 0;
      });
  EXPECT_EQ(c.result, TAVOR32_ERR_CANCELLED);
  EXPECT_LT(c.after_cancel, kCancelBound);
  EXPECT_EQ(image, std::vector<std::uint8_t>(2048, 0xA5));
  EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_OK);
}

TEST(ReaderCancelTest, CancelWithNoCallInProgressDoesNothing) {
  auto sim = MakeSimulator(1);
  ReaderPtr reader(OpenReader(*sim));
  EXPECT_EQ(tavor32_cancel(reader.get()), TAVOR32_OK);
  EXPECT_EQ(tavor32_cancel(reader.get()), TAVOR32_OK);
  EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_OK);
  EXPECT_EQ(tavor32_cancel(nullptr), TAVOR32_ERR_RANGE);
}

TEST(ReaderCancelTest, CancelReachesOnlyItsReader) {
  auto silent = MakeSimulator(1);
  auto busy = MakeSimulator(2);
  ReaderPtr first(OpenReader(*silent));
  ReaderPtr second(OpenReader(*busy));
  silent->Script(0x0B, 1, Fault{FaultKind::kSilence, 0, {}});
  std::atomic<int> second_wrong{0};
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) second_wrong += RoundOfCommands(second.get(), 2, 1);
  });
  const Cancelled c = CancelDuring(
      first.get(), [&] { return tavor32_beep(first.get(), 1); }, [&] { return silent->WaitForRequests(1, kUnderWay); });
  stop = true;
  other.join();
  EXPECT_EQ(c.result, TAVOR32_ERR_CANCELLED);
  EXPECT_EQ(second_wrong.load(), 0);
}

// A magnetic read that waits for a card that never comes, on a reader and a
// thread of its own.
class WaitingMagRead {
 public:
  WaitingMagRead() : sim_(MakeSimulator(1)), reader_(OpenReader(*sim_, 9600)) {
    sim_->Script(tavor32::sim::kMagRead, 1, Fault{FaultKind::kSilence, 0, {}});
    worker_ = std::thread([this, reader = reader_] {
      std::uint8_t data[59];
      std::size_t length = 0;
      result_ = tavor32_mag_read(reader, data, sizeof data, &length);
    });
  }
  ~WaitingMagRead() {
    if (reader_ != nullptr) Close();
    Join();
  }
  // True once the clear and the read are out: the 5 s wait is on.
  bool UnderWay() const { return sim_->WaitForRequests(2, kUnderWay); }
  void Close() {
    tavor32_close(std::exchange(reader_, nullptr));
  }
  std::int16_t Join() {
    if (worker_.joinable()) worker_.join();
    return result_;
  }
  std::thread& Worker() { return worker_; }
  Simulator& Sim() { return *sim_; }

 private:
  std::unique_ptr<Simulator> sim_;
  tavor32_reader* reader_;
  std::int16_t result_ = 0;
  std::thread worker_;
};

TEST(ReaderCancelTest, CloseFromAnotherThreadEndsTheCallInProgressFirst) {
  WaitingMagRead read;
  ASSERT_TRUE(read.UnderWay());
  const Clock::time_point start = Clock::now();
  read.Close();
  EXPECT_LT(Clock::now() - start, kCancelBound);
  EXPECT_EQ(read.Join(), TAVOR32_ERR_CANCELLED);
  // The port was released whole: it opens again.
  ReaderPtr again(OpenReader(read.Sim()));
  EXPECT_EQ(tavor32_beep(again.get(), 1), TAVOR32_OK);
}

// The close frees the reader only once its call has ended, and the call
// touches its reader no more once it has let go of it. Here the call's
// thread shares one CPU with the closing thread and runs only when nothing
// else wants that CPU: the moment the call lets go of its reader, the close
// runs to its end and frees it, so a call that still touched its reader
// after that would touch freed memory, which the address sanitizer reports.
// Nothing here is timed: on a busy machine the call's thread just runs late.
TEST(ReaderCancelTest, CloseFreesTheReaderOnlyAfterItsCallHasEnded) {
  WaitingMagRead read;
  ASSERT_TRUE(read.UnderWay());
  cpu_set_t allowed;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  ASSERT_EQ(pthread_setaffinity_np(read.Worker().native_handle(), sizeof one, &one), 0);
  const sched_param idle{};
  ASSERT_EQ(pthread_setschedparam(read.Worker().native_handle(), SCHED_IDLE, &idle), 0);
  read.Close();
  const std::int16_t result = read.Join();
  pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
  EXPECT_EQ(result, TAVOR32_ERR_CANCELLED);
}

// Close cancels the call in progress and the calls waiting for the reader:
// they pass their turns on at once and send nothing, so the close is not held
// up by calls that would run for nobody. On the default reader (which a close
// keeps), a call that comes after the close finds the port closed.
TEST(ReaderCancelTest, CloseEndsTheCallsWaitingForTheReaderAtOnce) {
  auto sim = MakeSimulator(1);
  setenv("TAVOR32_COM1", sim->Path().c_str(), 1);
  ASSERT_EQ(MG_OpenCommPort(1), TAVOR32_OK);
  sim->Script(tavor32::sim::kMagRead, 1, Fault{FaultKind::kSilence, 0, {}});
  std::int16_t running = 0;
  std::thread reading([&] {
    std::uint8_t data[60];
    std::uint8_t count = 0;
    running = MG_CardRead(data, &count);
  });
  ASSERT_TRUE(sim->WaitForRequests(2, milliseconds(3000)));  // the 5 s wait is on
  constexpr int kWaiters = 3;
  std::array<std::int16_t, kWaiters> waited{};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) waiters.emplace_back([&, i] { waited[i] = AT88RF256_12_Beep(1); });
  // Time for the beeps to queue behind the read. On a busy machine one may
  // come after the close instead and find the port closed; either way none
  // is sent, since the close holds its place before it cancels the read.
  std::this_thread::sleep_for(milliseconds(200));
  const Clock::time_point start = Clock::now();
  tavor32_close(tavor32_default_reader());
  const auto took = Clock::now() - start;
  reading.join();
  for (std::thread& waiter : waiters) waiter.join();
  unsetenv("TAVOR32_COM1");
  EXPECT_LT(took, kCancelBound);
  EXPECT_EQ(running, TAVOR32_ERR_CANCELLED);
  for (const std::int16_t result : waited) {
    EXPECT_TRUE(result == TAVOR32_ERR_CANCELLED || result == TAVOR32_ERR_NOT_OPEN) << result;
  }
  EXPECT_EQ(sim->Requests().size(), 2u);  // the clear and the read: no beep
}

std::atomic<tavor32_reader*> g_signalled_reader{nullptr};

void CancelFromHandler(int) { tavor32_cancel(g_signalled_reader.load()); }

TEST(ReaderCancelTest, CancelFromASignalHandlerEndsTheCall) {
  auto sim = MakeSimulator(1);
  ReaderPtr reader(OpenReader(*sim));
  g_signalled_reader = reader.get();
  struct sigaction action {};
  action.sa_handler = CancelFromHandler;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
  sim->Script(0x0B, 1, Fault{FaultKind::kSilence, 0, {}});
  const pthread_t caller = pthread_self();
  std::atomic<Clock::time_point> signalled{};
  // Signalled once the beep is out, while the call waits for the reply.
  std::thread signaller([&] {
    if (!sim->WaitForRequests(1, kUnderWay)) return;
    signalled = Clock::now();
    pthread_kill(caller, SIGUSR2);
  });
  const std::int16_t result = tavor32_beep(reader.get(), 1);
  const Clock::time_point ended = Clock::now();
  signaller.join();
  sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_EQ(result, TAVOR32_ERR_CANCELLED);
  EXPECT_LT(ended - signalled.load(), kCancelBound);
  EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_OK);
}

}  // namespace
