// SPDX-License-Identifier: Apache-2.0
// Calls from several threads through the DLL: the legacy names from two
// threads on one port, two readers of the handle face on COM1 and COM2 at
// once, cancel and close from a second thread, and the handles that opening,
// closing and cancelling leave behind.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/turns.h"
#include "wine_fixture.h"

namespace tavor32::wine {
namespace {

using sim::FaultKind;

constexpr int kBeepCode = 0x0B;
// A cancel ends the call within 50 ms; the bound allows for a loaded machine.
constexpr milliseconds kCancelBound{250};
constexpr milliseconds kRequestWait{3000};

std::string PageHex(std::uint8_t identity, int page) {
  return ToHex(Bytes{identity, static_cast<std::uint8_t>(page), identity, static_cast<std::uint8_t>(page)});
}

class ThreadsTest : public WineSimTest {};

// Two threads loop over a reader service, a tag read and a card read on the
// one open port, against a reader that answers everything. Each call holds
// the default reader for its whole exchange, so every answer is that call's
// own, and no transfer of one call is left running into the next.
TEST_F(ThreadsTest, LegacyNamesFromTwoThreadsForFifteenSecondsGiveEveryCallItsOwnAnswer) {
  const Bytes card = {'2', '7', '1', '8', '2', '8', '1', '8'};
  sim().Set("page 2 a1b2c3d4");
  sim().Set("mag_data " + ToHex(card));
  OpenReader();

  struct Tally {
    int rounds = 0;
    std::vector<std::string> wrong;
  };
  const Clock::time_point stop_at = Clock::now() + std::chrono::seconds(15);
  auto loop = [&](Tally& tally) {
    while (Clock::now() < stop_at) {
      const int16_t beep = AT88RF256_12_Beep(1);
      if (beep != TAVOR32_OK) tally.wrong.push_back("Beep gave " + std::to_string(beep));
      uint8_t page[4] = {};
      const int16_t read = AT88RF256_12_ReadPage(page, 2);
      if (read != TAVOR32_OK || ToHex(Bytes(page, page + 4)) != "a1b2c3d4") {
        tally.wrong.push_back("ReadPage gave " + std::to_string(read) + " with " + ToHex(Bytes(page, page + 4)));
      }
      uint8_t data[60] = {};
      uint8_t count = 0;
      const int16_t swiped = MG_CardRead(data, &count);
      if (swiped != TAVOR32_OK || count != card.size() || !std::equal(card.begin(), card.end(), data)) {
        tally.wrong.push_back("MG_CardRead gave " + std::to_string(swiped) + " with " + std::to_string(count) +
                              " bytes " + ToHex(Bytes(data, data + count)));
      }
      ++tally.rounds;
    }
  };
  Tally tallies[2];
  std::thread other(loop, std::ref(tallies[1]));
  loop(tallies[0]);
  other.join();

  for (const Tally& tally : tallies) {
    EXPECT_GT(tally.rounds, 0);
    EXPECT_TRUE(tally.wrong.empty()) << tally.wrong.size() << " wrong results, the first: " << tally.wrong.front();
  }
  // A beep, a page read (its request goes out twice) and a card read (clear
  // and read) per round: every request arrived whole.
  const int rounds = tallies[0].rounds + tallies[1].rounds;
  EXPECT_EQ(sim().Get("beeps"), std::to_string(rounds));
  EXPECT_EQ(sim().Requests().size(), static_cast<std::size_t>(5 * rounds));
  std::printf("%d rounds of 3 calls from 2 threads\n", rounds);
}

// Calls on one reader take turns in the order they come: two threads on the
// default reader (COM1) through the legacy names and, at the same time, four
// on a reader of the handle face (COM2), each calling back to back for 10 s.
TEST_F(ThreadsTest, CallsOnOneReaderTakeTurnsInTheOrderTheyCome) {
  RemoteSim second(2);
  second.New();
  RemoteSim* sims[2] = {&sim(), &second};
  const std::uint8_t identities[2] = {0x37, 0x42};
  for (int s = 0; s < 2; ++s) {
    for (int page = 0; page < 7; ++page) sims[s]->Set("page " + std::to_string(page) + " " + PageHex(identities[s], page));
  }
  OpenReader();
  ReaderPtr reader = Open("COM2", 2400);
  ASSERT_NE(reader, nullptr);
  const std::vector<turns::GroupTally> tallies = turns::CallBackToBack(
      {turns::LegacyGroup(2, identities[0]), turns::HandleGroup(reader.get(), 4, identities[1])},
      std::chrono::seconds(10));
  const char* labels[] = {"legacy names, 2 threads", "handle face, 4 threads"};
  for (int s = 0; s < 2; ++s) {
    std::vector<Bytes> requests;
    for (const RemoteRequest& request : sims[s]->Requests()) requests.push_back(request.bytes);
    turns::ExpectTurnsTaken(labels[s], tallies[static_cast<std::size_t>(s)], requests);
  }
}

// Each reader has its own port, completion records, events and lock: two
// readers in two threads talk to their own simulators at the same time.
TEST_F(ThreadsTest, TwoReadersOnComOneAndComTwoInTwoThreadsNeverCrossTalk) {
  RemoteSim second(2);
  second.New();
  RemoteSim* sims[2] = {&sim(), &second};
  for (int page = 0; page < 7; ++page) {
    for (int s = 0; s < 2; ++s) sims[s]->Set("page " + std::to_string(page) + " " + PageHex(0x10 + s, page));
  }
  constexpr int kRounds = 20;
  struct Run {
    std::vector<std::string> wrong;
    Clock::time_point first_call;
    Clock::time_point last_return;
  };
  Run runs[2];
  auto talk = [&](int s) {
    Run& run = runs[s];
    ReaderPtr reader = Open(s == 0 ? "COM1" : "COM2", 2400);
    if (reader == nullptr) return;
    run.first_call = Clock::now();
    const auto identity = static_cast<std::uint8_t>(0x10 + s);
    for (int round = 0; round < kRounds; ++round) {
      const int page_number = round % 7;
      uint8_t page[4] = {};
      const int16_t read = tavor32_page_read(reader.get(), static_cast<uint8_t>(page_number), page);
      if (read != TAVOR32_OK || ToHex(Bytes(page, page + 4)) != PageHex(identity, page_number)) {
        run.wrong.push_back("page_read gave " + std::to_string(read) + " with " + ToHex(Bytes(page, page + 4)));
      }
      const int16_t beep = tavor32_beep(reader.get(), static_cast<uint8_t>(s + 1));
      if (beep != TAVOR32_OK) run.wrong.push_back("beep gave " + std::to_string(beep));
    }
    run.last_return = Clock::now();
  };
  std::thread com2(talk, 1);
  talk(0);
  com2.join();

  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE("COM" + std::to_string(s + 1));
    EXPECT_TRUE(runs[s].wrong.empty()) << runs[s].wrong.size() << " wrong results, the first: " << runs[s].wrong.front();
    EXPECT_EQ(sims[s]->Requests().size(), static_cast<std::size_t>(3 * kRounds));
    EXPECT_EQ(sims[s]->Get("beeps"), std::to_string(kRounds));
  }
  // The two ran side by side, not one after the other.
  EXPECT_LT(std::max(runs[0].first_call, runs[1].first_call), std::min(runs[0].last_return, runs[1].last_return));
}

// Runs `call` on a thread of its own; once `in_progress` says the call is
// under way, cancels it and tells its result and how soon after the cancel
// it returned.
struct Cancelled {
  int16_t result = 0;
  milliseconds after_cancel{0};
};

Cancelled CancelDuring(tavor32_reader* reader, const std::function<int16_t()>& call,
                       const std::function<void()>& in_progress) {
  Cancelled outcome;
  Clock::time_point returned;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    outcome.result = call();
    returned = Clock::now();
    done = true;
  });
  in_progress();
  EXPECT_FALSE(done.load()) << "the call ended before it was cancelled";
  const Clock::time_point cancelled = Clock::now();
  EXPECT_EQ(tavor32_cancel(reader), TAVOR32_OK);
  worker.join();
  outcome.after_cancel = std::chrono::duration_cast<milliseconds>(returned - cancelled);
  std::printf("the cancelled call returned %lld ms after the cancel\n",
              static_cast<long long>(outcome.after_cancel.count()));
  return outcome;
}

TEST_F(ThreadsTest, CancelEndsAMagneticWaitAtOnceAndThePortWorksAfter) {
  ReaderPtr reader = Open("COM1", 9600);
  ASSERT_NE(reader, nullptr);
  sim().Script(sim::kMagRead, 1, FaultKind::kSilence);
  uint8_t data[59];
  size_t length = 99;
  const Cancelled c = CancelDuring(
      reader.get(), [&] { return tavor32_mag_read(reader.get(), data, sizeof data, &length); },
      [&] {
        // The clear and the read request are out: the 5 s wait is on.
        ASSERT_TRUE(sim().WaitForRequests(2, kRequestWait));
        std::this_thread::sleep_for(milliseconds(300));
      });
  EXPECT_EQ(c.result, TAVOR32_ERR_CANCELLED);
  EXPECT_LT(c.after_cancel, kCancelBound);
  EXPECT_EQ(length, 99u);

  sim().Set("mag_data " + ToHex(Bytes{'4', '2'}));
  ASSERT_EQ(tavor32_mag_read(reader.get(), data, sizeof data, &length), TAVOR32_OK);
  EXPECT_EQ(ToHex(Bytes(data, data + length)), "3432");
}

void TAVOR32_CALL CountProgress(void* user, uint32_t done, uint32_t) {
  static_cast<std::atomic<uint32_t>*>(user)->store(done);
}

TEST_F(ThreadsTest, CancelEndsACardImageReadPartWayAtOnceAndThePortWorksAfter) {
  ReaderPtr reader = Open("COM1", 2400);
  ASSERT_NE(reader, nullptr);
  Bytes image(sim::kCardImageSize, 0xA5);
  std::atomic<uint32_t> progress{0};
  const Cancelled c = CancelDuring(
      reader.get(), [&] { return tavor32_card_image_read(reader.get(), image.data(), CountProgress, &progress); },
      [&] {
        // Part of the 8.5 s image has come: a one-byte read is running.
        const Clock::time_point start = Clock::now();
        while (progress.load() < 256 && Since(start) < milliseconds(5000)) std::this_thread::sleep_for(milliseconds(5));
        ASSERT_GE(progress.load(), 256u);
      });
  EXPECT_EQ(c.result, TAVOR32_ERR_CANCELLED);
  EXPECT_LT(c.after_cancel, kCancelBound);
  EXPECT_EQ(image, Bytes(sim::kCardImageSize, 0xA5));
  EXPECT_EQ(tavor32_beep(reader.get(), 1), TAVOR32_OK);
}

// Close cancels the call in progress and waits for it before the port goes:
// the port is never closed under a running transfer.
TEST_F(ThreadsTest, CloseFromAnotherThreadEndsTheCallInProgressFirst) {
  tavor32_reader* reader = Open("COM1", 9600).release();
  ASSERT_NE(reader, nullptr);
  sim().Script(sim::kMagRead, 1, FaultKind::kSilence);
  int16_t result = 0;
  std::thread worker([&] {
    uint8_t data[59];
    size_t length = 0;
    result = tavor32_mag_read(reader, data, sizeof data, &length);
  });
  ASSERT_TRUE(sim().WaitForRequests(2, kRequestWait));
  const Clock::time_point start = Clock::now();
  tavor32_close(reader);
  EXPECT_LT(Since(start), kCancelBound);
  worker.join();
  EXPECT_EQ(result, TAVOR32_ERR_CANCELLED);
  ReaderPtr again = Open("COM1", 2400);
  EXPECT_EQ(tavor32_beep(again.get(), 1), TAVOR32_OK);
}

// A thread of the system's own: the threads of the MinGW run-time keep
// handles of their own for reuse, which would blur a count of the library's.
class SystemThread {
 public:
  explicit SystemThread(std::function<void()> body) : body_(std::move(body)) {
    handle_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    EXPECT_NE(handle_, nullptr);
  }
  ~SystemThread() { Join(); }
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;

  void Join() {
    if (handle_ == nullptr) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  static DWORD WINAPI Run(void* self) {
    static_cast<SystemThread*>(self)->body_();
    return 0;
  }

  std::function<void()> body_;
  HANDLE handle_ = nullptr;
};

// Opening, closing and cancelling leave nothing behind: no port handle, no
// completion event, no cancel event.
TEST_F(ThreadsTest, HandlesStayFlatOverTwoThousandOpenCloseCyclesWithCancelsAmongThem) {
  // A silent beep on a thread of its own, ended from here by `end` once its
  // request is out.
  auto end_silent_beep = [&](tavor32_reader* reader, const std::function<void()>& end) {
    sim().ClearRecord();
    sim().Script(kBeepCode, 1, FaultKind::kSilence);
    int16_t result = 0;
    SystemThread worker([&] { result = tavor32_beep(reader, 1); });
    EXPECT_TRUE(sim().WaitForRequests(1, kRequestWait));
    end();
    worker.Join();
    EXPECT_EQ(result, TAVOR32_ERR_CANCELLED);
  };
  auto cycle = [&](int i) {
    if (i % 4 == 3) {  // the default reader through the legacy names
      ASSERT_EQ(AT88RF256_12_OpenCommPort(1), TAVOR32_OK);
      if (i % 40 == 3) {
        EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_OK);
      }
      ASSERT_EQ(AT88RF256_12_CloseCommPort(), TAVOR32_OK);
      return;
    }
    tavor32_reader* reader = Open("COM1", 2400).release();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(tavor32_cancel(reader), TAVOR32_OK);  // none in progress: does nothing
    if (i % 20 == 0) {
      EXPECT_EQ(tavor32_beep(reader, 1), TAVOR32_OK);
    }
    if (i % 100 == 0) end_silent_beep(reader, [&] { EXPECT_EQ(tavor32_cancel(reader), TAVOR32_OK); });
    if (i % 100 == 50) {
      end_silent_beep(reader, [&] { tavor32_close(reader); });
      return;
    }
    tavor32_close(reader);
  };
  // One cycle of each kind first makes what a process keeps once it has
  // used threads, the port and each way of ending a call.
  for (const int i : {0, 3, 20, 50}) cycle(i);
  const unsigned before = OpenHandles();
  ASSERT_GT(before, 0u);
  for (int i = 1; i <= 2000; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(OpenHandles(), before);
}

}  // namespace
}  // namespace tavor32::wine
