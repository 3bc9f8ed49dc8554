// SPDX-License-Identifier: Apache-2.0
// AT88RF256-12 page access through the library on the simulator's line: the
// request bytes, the two attempts of a page write, the double exchange of a
// page read, the runs over consecutive pages and their limits, and what each
// buffer holds afterwards.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "tag_test_support.h"
#include "tavor32.h"

namespace {

using namespace tagtest;
using tavor32::sim::DeviceState;

// The command code is the first payload byte of a request. Script uses these values to pick the
// request a fault applies to, so they must stay equal to the 0x01 and 0x02 that WriteRequest and
// ReadRequest put in their payloads.
constexpr int kWritePageCode = 0x01;
constexpr int kReadPageCode = 0x02;
constexpr std::size_t kPageBytes = 4;

// The second payload byte holds the page number in its high four bits and 8 in its low four: page
// 3 gives 0x38. The shift binds tighter than the OR, so no parentheses are needed.
Bytes WriteRequest(uint8_t page, const Bytes& bytes) {
  Bytes payload{0x01, static_cast<uint8_t>(page << 4 | 0x08)};
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  return Frame(payload);
}

// Same layout as a write's second byte, but with 4 in the low bits and no data after it: page 3
// gives 0x34, page 7 gives 0x74.
Bytes ReadRequest(uint8_t page) { return Frame({0x02, static_cast<uint8_t>(page << 4 | 0x04)}); }

// The page content the tests give the tag: page p holds p0 p1 p2 p3 (hex).
Bytes PageContent(uint8_t page) {
  Bytes content;
  // The page number sits in the high digit and the byte's index in the low one, so page 3 holds 30
  // 31 32 33. No two bytes of the tag's eight pages are equal, and a read of the wrong page or
  // offset shows up in the comparison.
  for (uint8_t i = 0; i < kPageBytes; ++i) content.push_back(static_cast<uint8_t>(page << 4 | i));
  return content;
}

class PagesTest : public TagFixture {
 protected:
  // The pages are filled here but the port is not opened. Tests that need a reader call OpenReader
  // themselves, which lets the range and closed-port tests start with the port closed.
  void SetUp() override {
    TagFixture::SetUp();
    sim().Edit([](DeviceState& state) {
      for (uint8_t page = 0; page < state.at88.pages.size(); ++page) {
        const Bytes content = PageContent(page);
        std::copy(content.begin(), content.end(), state.at88.pages[page].begin());
      }
    });
  }
};

// ---------------------------------------------------------------------------
// Request bytes

struct RequestCase {
  // The name becomes the test's suffix through the lambda at the end of the INSTANTIATE call, so
  // it must be unique in its suite and made of letters and digits.
  std::string name;
  // GoogleTest finds this by argument-dependent lookup and prints the name for a parameter.
  // Without it, a failure would print the struct's raw bytes.
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
  // The call takes no arguments because each lambda brings its own buffer. What a read leaves in
  // that buffer is not checked by this suite.
  std::function<int16_t()> call;
  std::vector<Bytes> requests;
};

class PageRequestTest : public PagesTest, public ::testing::WithParamInterface<RequestCase> {};

// The whole list of frames is compared, so an extra exchange or a missing one fails the test just
// as a wrong byte does.
TEST_P(PageRequestTest, SendsExactlyTheseFrames) {
  OpenReader();
  EXPECT_EQ(GetParam().call(), TAVOR32_OK);
  EXPECT_EQ(RequestBytes(), GetParam().requests);
}

// Written out by hand rather than with Frame, so that the helper is not the only witness of the
// format: 0x53, the payload length 2, the payload 02 34, and its sum 0x36.
const Bytes kReadPage3 = {0x53, 0x02, 0x02, 0x34, 0x36};

// WritePage3 is also spelled out by hand: the payload 01 38 11 22 33 44 is 6 bytes long and adds
// up to 0xE3, with 0x53 and the length left out of the sum. The cases after it rely on Frame or on
// kReadPage3, whose bytes are fixed above.
INSTANTIATE_TEST_SUITE_P(
    Pages, PageRequestTest,
    ::testing::Values(
        RequestCase{"WritePage3",
                    [] {
                      const uint8_t page[4] = {0x11, 0x22, 0x33, 0x44};
                      return AT88RF256_12_WritePage(page, 3);
                    },
                    {{0x53, 0x06, 0x01, 0x38, 0x11, 0x22, 0x33, 0x44, 0xE3}}},
        RequestCase{"WritePage0AnyBytes",
                    [] {
                      // The data includes 0x53, the value that starts a frame, to show that it
                      // goes out as it is, without escaping.
                      const uint8_t page[4] = {0x00, 0xFF, 0x53, 0x00};
                      return AT88RF256_12_WritePage(page, 0);
                    },
                    {WriteRequest(0, {0x00, 0xFF, 0x53, 0x00})}},
        RequestCase{"WritePage6IsTheLastWritable",
                    [] {
                      const uint8_t page[4] = {1, 2, 3, 4};
                      return AT88RF256_12_WritePage(page, 6);
                    },
                    {Frame({0x01, 0x68, 1, 2, 3, 4})}},
        RequestCase{"ReadPage3IsTwoIdenticalExchanges",
                    [] {
                      uint8_t page[4];
                      return AT88RF256_12_ReadPage(page, 3);
                    },
                    {kReadPage3, kReadPage3}},
        RequestCase{"ReadPage0",
                    [] {
                      uint8_t page[4];
                      return AT88RF256_12_ReadPage(page, 0);
                    },
                    {Frame({0x02, 0x04}), Frame({0x02, 0x04})}},
        RequestCase{"ReadPage7IsTheLastReadable",
                    [] {
                      uint8_t page[4];
                      return AT88RF256_12_ReadPage(page, 7);
                    },
                    {Frame({0x02, 0x74}), Frame({0x02, 0x74})}},
        RequestCase{"ReadRomReadsPage7",
                    [] {
                      // ReadRom fills eight bytes although it reads a single page of four, so a
                      // smaller array here would be overrun.
                      uint8_t rom[8];
                      return AT88RF256_12_ReadRom(rom);
                    },
                    {Frame({0x02, 0x74}), Frame({0x02, 0x74})}}),
    [](const auto& info) { return info.param.name; });

// Checks the tag's memory rather than the line. Page 4 starts as 40 41 42 43, so a write that was
// acknowledged but not stored would be noticed.
TEST_F(PagesTest, WrittenPageReachesTheTag) {
  OpenReader();
  const uint8_t page[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(AT88RF256_12_WritePage(page, 4), TAVOR32_OK);
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(sim().Snapshot().at88.pages[4], (std::array<uint8_t, 4>{0xDE, 0xAD, 0xBE, 0xEF}));
}

// ---------------------------------------------------------------------------
// Page numbers out of range: -8 before anything is sent, buffer untouched

struct RangeCase {
  std::string name;
  friend void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }
  std::function<int16_t(uint8_t*)> call;
};

class PageRangeTest : public PagesTest, public ::testing::WithParamInterface<RangeCase> {};

// The same call is made with the port closed and then open. The closed call must give the range
// error and not -6, which fixes the order of the two tests in the library. The buffer serves as
// source for the writes and as target for the reads, and must keep its markers in both.
TEST_P(PageRangeTest, RefusedWithoutSendingOpenOrClosed) {
  Bytes buffer(8, kMarker);
  EXPECT_EQ(GetParam().call(buffer.data()), TAVOR32_ERR_RANGE) << "closed port";
  OpenReader();
  EXPECT_EQ(GetParam().call(buffer.data()), TAVOR32_ERR_RANGE) << "open port";
  EXPECT_TRUE(sim().ReceivedBytes().empty());
  EXPECT_EQ(buffer, Bytes(8, kMarker));
}

// The limits differ: page 7 can be read but not written, so writes are refused from 7 and reads
// from 8. The runs have a nonzero length on purpose, because a run of length 0 succeeds from any
// page.
INSTANTIATE_TEST_SUITE_P(
    Pages, PageRangeTest,
    ::testing::Values(RangeCase{"WritePage7", [](uint8_t* b) { return AT88RF256_12_WritePage(b, 7); }},
                      RangeCase{"WritePage8", [](uint8_t* b) { return AT88RF256_12_WritePage(b, 8); }},
                      RangeCase{"WritePage255", [](uint8_t* b) { return AT88RF256_12_WritePage(b, 255); }},
                      RangeCase{"ReadPage8", [](uint8_t* b) { return AT88RF256_12_ReadPage(b, 8); }},
                      RangeCase{"ReadPage255", [](uint8_t* b) { return AT88RF256_12_ReadPage(b, 255); }},
                      RangeCase{"WriteDataFromPage7", [](uint8_t* b) { return AT88RF256_12_WriteData(b, 7, 4); }},
                      RangeCase{"ReadDataFromPage8", [](uint8_t* b) { return AT88RF256_12_ReadData(b, 8, 1); }}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// WritePage: a second attempt after any failure of the first

class WritePageAttemptTest : public PagesTest, public ::testing::WithParamInterface<TwoAttemptCase> {};

// The case fixes both the result and the number of frames, so a needless second attempt fails the
// test as surely as a missing one.
TEST_P(WritePageAttemptTest, ResultAndRequestsOnTheLine) {
  OpenReader();
  ScriptInOrder(sim(), kWritePageCode, GetParam().faults);
  const uint8_t page[4] = {0x0A, 0x0B, 0x0C, 0x0D};
  EXPECT_EQ(AT88RF256_12_WritePage(page, 2), GetParam().result);
  // Each attempt is the same request, built afresh.
  EXPECT_EQ(RequestBytes(), std::vector<Bytes>(GetParam().requests, WriteRequest(2, {0x0A, 0x0B, 0x0C, 0x0D})));
}

INSTANTIATE_TEST_SUITE_P(Pages, WritePageAttemptTest, ::testing::ValuesIn(TwoAttemptCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(PagesTest, WritePageSilentFirstAttemptIsFollowedByASecond) {
  OpenReader();
  // Only the first write request goes unanswered. The second gets the simulator's normal reply, so
  // the call as a whole succeeds.
  sim().Script(kWritePageCode, 1, Silence());
  const uint8_t page[4] = {1, 2, 3, 4};
  EXPECT_EQ(AT88RF256_12_WritePage(page, 1), TAVOR32_OK);
  EXPECT_EQ(RequestBytes(), std::vector<Bytes>(2, WriteRequest(1, {1, 2, 3, 4})));
}

// ---------------------------------------------------------------------------
// ReadPage: two exchanges, the first reply's page, the second's result

// Faults for the first and the second read exchange of one page read.
struct ExchangeFaults {
  // An empty optional leaves that exchange to the simulator's normal reply.
  std::optional<Fault> first;
  std::optional<Fault> second;
};

// Occurrences 1 and 2 match the two exchanges of one page read, so the read under test must be the
// first one after this call.
void ScriptExchanges(tavor32::sim::Simulator& sim, const ExchangeFaults& faults) {
  if (faults.first) sim.Script(kReadPageCode, 1, *faults.first);
  if (faults.second) sim.Script(kReadPageCode, 2, *faults.second);
}

struct ReadPageCase {
  std::string name;
  friend void PrintTo(const ReadPageCase& c, std::ostream* os) { *os << c.name; }
  ExchangeFaults faults;
  int16_t result;
  // 1 when the first exchange fails, since the second is then not sent; otherwise 2.
  std::size_t requests;
  Bytes page;  // the caller's 4 bytes afterwards
};

const Bytes kUntouched(kPageBytes, kMarker);

std::vector<ReadPageCase> ReadPageCases() {
  const Bytes page3 = PageContent(3);
  // A good reply is the status 0x01 and four data bytes. Three data bytes give -12; of six, the
  // first four are taken and the rest dropped. The second reply decides the result only: its data
  // is neither compared nor handed out, and when it fails the caller still holds the first reply's
  // page along with the error.
  std::vector<ReadPageCase> cases = {
      {"BothSucceed", {}, 1, 2, page3},
      {"FirstBadSum", {WrongSum(), {}}, -12, 1, kUntouched},
      {"FirstTooShort", {Reply({0x01, 0x31, 0x32, 0x33}), {}}, -12, 1, kUntouched},
      {"FirstLongerGivesItsFirstFourBytes", {Reply({0x01, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46}), {}}, 1, 2,
       {0x41, 0x42, 0x43, 0x44}},
      {"SecondDiffersCallerGetsTheFirst", {{}, Reply({0x01, 0x99, 0x98, 0x97, 0x96})}, 1, 2, page3},
      {"SecondBadSum", {{}, WrongSum()}, -12, 2, page3},
      {"SecondSilent", {{}, Silence()}, -2, 2, page3},
  };
  // A reply that is only a status carries no page, so the first exchange is judged by
  // ResultWithData and leaves the buffer untouched. The second exchange needs no data, so c.result
  // applies and the page from the first is already in place.
  for (const StatusCase& c : kStatusCases) {
    const std::string name = StatusName(c.status);
    cases.push_back({"First" + name, {StatusOnly(c.status), {}}, ResultWithData(c), 1, kUntouched});
    // The second reply's bytes are not used: a status-only 1 is a success.
    cases.push_back({"Second" + name, {{}, StatusOnly(c.status)}, c.result, 2, page3});
  }
  return cases;
}

class ReadPageExchangeTest : public PagesTest, public ::testing::WithParamInterface<ReadPageCase> {};

TEST_P(ReadPageExchangeTest, ResultRequestsAndPage) {
  OpenReader();
  ScriptExchanges(sim(), GetParam().faults);
  // Two bytes more than a page, to catch a write beyond the fourth byte.
  Bytes page(kPageBytes + 2, kMarker);
  EXPECT_EQ(AT88RF256_12_ReadPage(page.data(), 3), GetParam().result);
  EXPECT_EQ(RequestBytes(), std::vector<Bytes>(GetParam().requests, kReadPage3));
  EXPECT_EQ(Bytes(page.begin(), page.begin() + kPageBytes), GetParam().page);
  EXPECT_EQ(Bytes(page.begin() + kPageBytes, page.end()), Bytes(2, kMarker)) << "wrote past the page";
}

INSTANTIATE_TEST_SUITE_P(Pages, ReadPageExchangeTest, ::testing::ValuesIn(ReadPageCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// ReadRom: page 7 and four zero bytes, all eight written on every path

struct ReadRomCase {
  std::string name;
  friend void PrintTo(const ReadRomCase& c, std::ostream* os) { *os << c.name; }
  ExchangeFaults faults;
  int16_t result;
  Bytes first_four;
};

std::vector<ReadRomCase> ReadRomCases() {
  const Bytes page7 = PageContent(7);
  const Bytes zeros(kPageBytes, 0x00);
  // Unlike ReadPage, which leaves the buffer alone when the first exchange fails, ReadRom hands
  // out zeros. When only the second fails, the page is kept and the error still returned: status
  // 0x81 comes back as -1.
  std::vector<ReadRomCase> cases = {
      {"Success", {}, 1, page7},
      {"FirstBadSumGivesZeros", {WrongSum(), {}}, -12, zeros},
      {"SecondFailsKeepsThePage", {{}, StatusOnly(0x81)}, -1, page7},
  };
  for (const StatusCase& c : kStatusCases) {
    cases.push_back({"First" + StatusName(c.status), {StatusOnly(c.status), {}}, ResultWithData(c), zeros});
  }
  return cases;
}

class ReadRomTest : public PagesTest, public ::testing::WithParamInterface<ReadRomCase> {};

TEST_P(ReadRomTest, WritesAllEightBytes) {
  OpenReader();
  ScriptExchanges(sim(), GetParam().faults);
  // Ten bytes: four from the page or zeros, four that must be zero, and two markers that must
  // survive.
  Bytes rom(10, kMarker);
  EXPECT_EQ(AT88RF256_12_ReadRom(rom.data()), GetParam().result);
  Bytes expected = GetParam().first_four;
  expected.insert(expected.end(), {0x00, 0x00, 0x00, 0x00, kMarker, kMarker});
  EXPECT_EQ(rom, expected);
}

INSTANTIATE_TEST_SUITE_P(Pages, ReadRomTest, ::testing::ValuesIn(ReadRomCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(PagesTest, ReadRomFailingAfterAGoodReadHandsOutZerosNotTheOldPage) {
  OpenReader();
  Bytes rom(8, kMarker);
  ASSERT_EQ(AT88RF256_12_ReadRom(rom.data()), TAVOR32_OK);
  // Two read exchanges have already taken place, yet occurrence 1 must hit the next one: the count
  // starts at the Script call, not at the start of the test.
  sim().Script(kReadPageCode, 1, StatusOnly(0x83));
  // After the good read the last four bytes are already zero. Setting markers again proves that
  // the failing call writes the zeros itself.
  rom.assign(8, kMarker);
  EXPECT_EQ(AT88RF256_12_ReadRom(rom.data()), -3);
  EXPECT_EQ(rom, Bytes(8, 0x00));
}

// ---------------------------------------------------------------------------
// WriteData: a run over consecutive pages

// Run byte k is k + 1, so no run byte is zero or repeats in a page.
Bytes RunOf(std::size_t length) {
  Bytes run(length);
  // The longest run a uint8_t length allows is 255, whose last byte is 254 + 1 = 0xFF, so the
  // values do not wrap round to zero.
  for (std::size_t k = 0; k < length; ++k) run[k] = static_cast<uint8_t>(k + 1);
  return run;
}

struct WriteRunCase {
  std::string name;
  friend void PrintTo(const WriteRunCase& c, std::ostream* os) { *os << c.name; }
  uint8_t first_page;
  uint8_t length;
  int16_t result;
  std::vector<Bytes> requests;
};

// The whole pages k = 0, 1, ... of the run, each to page first + k.
std::vector<Bytes> WholePages(uint8_t first, int count) {
  std::vector<Bytes> requests;
  for (int k = 0; k < count; ++k) {
    // Page k of a run starts at run byte 4k, whose value is 4k + 1: page 1 carries 5 6 7 8, and
    // page 6 ends with 28.
    const uint8_t b = static_cast<uint8_t>(4 * k + 1);
    const Bytes page = {b, uint8_t(b + 1), uint8_t(b + 2), uint8_t(b + 3)};
    requests.push_back(WriteRequest(static_cast<uint8_t>(first + k), page));
  }
  return requests;
}

// Takes the list by value, so the caller's own list is not changed by the append.
std::vector<Bytes> Then(std::vector<Bytes> requests, const Bytes& last) {
  requests.push_back(last);
  return requests;
}

class WriteDataTest : public PagesTest, public ::testing::WithParamInterface<WriteRunCase> {};

TEST_P(WriteDataTest, PagesOnTheLineAndResult) {
  OpenReader();
  // For length 0 the vector is empty and its data() may be null, so WriteData must return before
  // it reads from the pointer.
  const Bytes run = RunOf(GetParam().length);
  EXPECT_EQ(AT88RF256_12_WriteData(run.data(), GetParam().first_page, GetParam().length), GetParam().result);
  EXPECT_EQ(RequestBytes(), GetParam().requests);
}

// The page limit is met page by page, not checked for the run beforehand: length 6 from page 6
// writes page 6 and then returns -8 for page 7, with page 6 already sent. In Length5FromPage5 the
// last page goes out as 5 2 3 4, where 2 3 4 are left over from the page before. Length 0 succeeds
// before the page number is looked at, even for page 200.
INSTANTIATE_TEST_SUITE_P(
    Pages, WriteDataTest,
    ::testing::Values(
        WriteRunCase{"Length0SendsNothing", 0, 0, 1, {}},
        WriteRunCase{"Length0FromAnyPageSendsNothing", 200, 0, 1, {}},
        // Runs shorter than a page carry zeros where they do not reach.
        WriteRunCase{"Length1", 0, 1, 1, {WriteRequest(0, {1, 0, 0, 0})}},
        WriteRunCase{"Length3", 2, 3, 1, {WriteRequest(2, {1, 2, 3, 0})}},
        WriteRunCase{"Length4FromPage6", 6, 4, 1, WholePages(6, 1)},
        // Longer runs repeat the previous page's bytes there.
        WriteRunCase{"Length5FromPage5", 5, 5, 1, Then(WholePages(5, 1), WriteRequest(6, {5, 2, 3, 4}))},
        WriteRunCase{"Length6FromPage2", 2, 6, 1, Then(WholePages(2, 1), WriteRequest(3, {5, 6, 3, 4}))},
        WriteRunCase{"Length6FromPage5", 5, 6, 1, Then(WholePages(5, 1), WriteRequest(6, {5, 6, 3, 4}))},
        WriteRunCase{"Length6FromPage6ReachesPage7", 6, 6, -8, WholePages(6, 1)},
        WriteRunCase{"Length8FromPage5", 5, 8, 1, WholePages(5, 2)},
        WriteRunCase{"Length12FromPage5ReachesPage7", 5, 12, -8, WholePages(5, 2)},
        WriteRunCase{"Length5FromPage7", 7, 5, -8, {}},
        WriteRunCase{"Length28FromPage0FillsPages0To6", 0, 28, 1, WholePages(0, 7)},
        WriteRunCase{"Length255FromPage0", 0, 255, -8, WholePages(0, 7)}),
    [](const auto& info) { return info.param.name; });

TEST_F(PagesTest, WriteDataShortRunStartsFromZerosInEveryCall) {
  OpenReader();
  // Seven bytes make two requests, so the one-byte run that follows is requests[2]. If the page
  // buffer survived between calls, that request would carry 42 EE EE EE.
  const Bytes first(7, 0xEE);
  ASSERT_EQ(AT88RF256_12_WriteData(first.data(), 0, 7), TAVOR32_OK);
  const uint8_t second = 0x42;
  ASSERT_EQ(AT88RF256_12_WriteData(&second, 3, 1), TAVOR32_OK);
  const auto requests = RequestBytes();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1], WriteRequest(1, {0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(requests[2], WriteRequest(3, {0x42, 0x00, 0x00, 0x00}));
  EXPECT_EQ(sim().Snapshot().at88.pages[3], (std::array<uint8_t, 4>{0x42, 0x00, 0x00, 0x00}));
}

// Page 1 of a three-page run answers status s on both of its attempts.
class WriteDataFailureTest : public PagesTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(WriteDataFailureTest, StopsAtTheFailingPage) {
  OpenReader();
  // Page 0 is write request 1, so page 1's two attempts are requests 2 and 3. With status 0x01 the
  // first of them succeeds, and request 3 is then page 2, which receives the same good status.
  // That is why this case sees three different pages, while the others see page 1 twice and page 2
  // not at all.
  sim().Script(kWritePageCode, 2, StatusOnly(GetParam().status));
  sim().Script(kWritePageCode, 3, StatusOnly(GetParam().status));
  const Bytes run = RunOf(12);
  const std::vector<Bytes> pages = WholePages(0, 3);
  EXPECT_EQ(AT88RF256_12_WriteData(run.data(), 0, 12), GetParam().result);
  if (GetParam().status == 0x01) {
    EXPECT_EQ(RequestBytes(), pages);
  } else {
    EXPECT_EQ(RequestBytes(), (std::vector<Bytes>{pages[0], pages[1], pages[1]}));
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, WriteDataFailureTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return StatusName(info.param.status); });

TEST_F(PagesTest, WriteDataPageWhoseSecondAttemptSucceedsLetsTheRunGoOn) {
  OpenReader();
  // Only request 2 is faulted. The repeat of page 1 is request 3, and page 2 follows as request 4.
  sim().Script(kWritePageCode, 2, StatusOnly(0x81));
  const Bytes run = RunOf(12);
  const std::vector<Bytes> pages = WholePages(0, 3);
  EXPECT_EQ(AT88RF256_12_WriteData(run.data(), 0, 12), TAVOR32_OK);
  EXPECT_EQ(RequestBytes(), (std::vector<Bytes>{pages[0], pages[1], pages[1], pages[2]}));
}

// ---------------------------------------------------------------------------
// ReadData: consecutive pages into the caller's buffer

struct ReadRunCase {
  std::string name;
  friend void PrintTo(const ReadRunCase& c, std::ostream* os) { *os << c.name; }
  uint8_t first_page;
  uint8_t length;
  int16_t result;
  std::vector<uint8_t> pages;  // the pages read and stored, in order
};

class ReadDataTest : public PagesTest, public ::testing::WithParamInterface<ReadRunCase> {};

constexpr std::size_t kReadBuffer = 260;  // 255 rounded up to whole pages, and a margin

TEST_P(ReadDataTest, PagesStoredAndResult) {
  OpenReader();
  Bytes buffer(kReadBuffer, kMarker);
  EXPECT_EQ(AT88RF256_12_ReadData(buffer.data(), GetParam().first_page, GetParam().length), GetParam().result);
  Bytes expected;
  std::vector<Bytes> requests;
  for (const uint8_t page : GetParam().pages) {
    const Bytes content = PageContent(page);
    expected.insert(expected.end(), content.begin(), content.end());
    // One page read puts the same request on the line twice, so two copies are expected for each
    // stored page.
    requests.insert(requests.end(), 2, ReadRequest(page));
  }
  // The remainder must still be markers, so storing a page too many, or part of one, is caught.
  expected.resize(kReadBuffer, kMarker);
  EXPECT_EQ(buffer, expected);
  EXPECT_EQ(RequestBytes(), requests);
}

// Reads store whole pages, so the caller's buffer needs the length rounded up to a multiple of 4:
// length 1 fills 4 bytes, length 5 fills 8. Runs may end on page 7, one page further than writes.
// A run that goes on to page 8 returns -8 but keeps the pages it has stored.
INSTANTIATE_TEST_SUITE_P(
    Pages, ReadDataTest,
    ::testing::Values(ReadRunCase{"Length0TouchesNothing", 0, 0, 1, {}},
                      ReadRunCase{"Length0FromAnyPageTouchesNothing", 200, 0, 1, {}},
                      ReadRunCase{"Length1StoresAWholePage", 0, 1, 1, {0}},
                      ReadRunCase{"Length4FromPage7", 7, 4, 1, {7}},
                      ReadRunCase{"Length5FromPage2", 2, 5, 1, {2, 3}},
                      ReadRunCase{"Length5FromPage5", 5, 5, 1, {5, 6}},
                      ReadRunCase{"Length6FromPage6", 6, 6, 1, {6, 7}},
                      ReadRunCase{"Length8FromPage5", 5, 8, 1, {5, 6}},
                      ReadRunCase{"Length12FromPage5", 5, 12, 1, {5, 6, 7}},
                      ReadRunCase{"Length12FromPage6ReachesPage8", 6, 12, -8, {6, 7}},
                      ReadRunCase{"Length12FromPage7ReachesPage8", 7, 12, -8, {7}},
                      ReadRunCase{"Length1FromPage8", 8, 1, -8, {}},
                      ReadRunCase{"Length32FromPage0ReadsAllPages", 0, 32, 1, {0, 1, 2, 3, 4, 5, 6, 7}},
                      ReadRunCase{"Length255FromPage0", 0, 255, -8, {0, 1, 2, 3, 4, 5, 6, 7}}),
    [](const auto& info) { return info.param.name; });

// Page 1 of a three-page read fails in its first or its second exchange.
struct ReadFailureCase {
  std::string name;
  friend void PrintTo(const ReadFailureCase& c, std::ostream* os) { *os << c.name; }
  int occurrence;  // of the read request: page 1's exchanges are the 3rd and 4th
  StatusCase status;
  int16_t result;
  std::size_t requests;
  // 1 when page 1 fails, since page 0 was stored before it; 3 when the scripted status turns out
  // to be a success.
  int pages_stored;
};

std::vector<ReadFailureCase> ReadFailureCases() {
  std::vector<ReadFailureCase> cases;
  for (const StatusCase& c : kStatusCases) {
    const bool ok = c.status == 0x01;
    // A status-only 1 is too short in the first exchange, enough in the second.
    cases.push_back({"FirstExchange" + StatusName(c.status), 3, c, ResultWithData(c), 3, 1});
    // Page 0 takes exchanges 1 and 2, so a failure in exchange 4 ends the run after 4 requests. If
    // the status is a success, page 2 follows and makes 6.
    cases.push_back({"SecondExchange" + StatusName(c.status), 4, c, c.result, ok ? 6u : 4u, ok ? 3 : 1});
  }
  return cases;
}

class ReadDataFailureTest : public PagesTest, public ::testing::WithParamInterface<ReadFailureCase> {};

// ReadData differs here from ReadPage: when only the second exchange fails, ReadPage has already
// given the caller the page, but ReadData leaves that page's slice of the buffer as it was.
TEST_P(ReadDataFailureTest, EarlierSlicesStayAndTheFailingPageIsNotStored) {
  OpenReader();
  sim().Script(kReadPageCode, GetParam().occurrence, StatusOnly(GetParam().status.status));
  // Twelve bytes for the three pages and four more to show a write past the run.
  Bytes buffer(16, kMarker);
  EXPECT_EQ(AT88RF256_12_ReadData(buffer.data(), 0, 12), GetParam().result);
  EXPECT_EQ(RequestBytes().size(), GetParam().requests);
  Bytes expected;
  for (int page = 0; page < GetParam().pages_stored; ++page) {
    const Bytes content = PageContent(static_cast<uint8_t>(page));
    expected.insert(expected.end(), content.begin(), content.end());
  }
  expected.resize(buffer.size(), kMarker);
  EXPECT_EQ(buffer, expected);
}

INSTANTIATE_TEST_SUITE_P(Pages, ReadDataFailureTest, ::testing::ValuesIn(ReadFailureCases()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A closed port: -6 after the range test, buffers as documented

struct ClosedCase {
  std::string name;
  friend void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }
  std::function<int16_t(uint8_t*)> call;
  int16_t result;
  Bytes buffer;  // the 10-byte buffer afterwards
};

class PagesClosedPortTest : public PagesTest, public ::testing::WithParamInterface<ClosedCase> {};

// OpenReader is deliberately not called. Adding it would turn the expected -6 results into
// successes.
TEST_P(PagesClosedPortTest, ResultAndBuffer) {
  Bytes buffer(10, kMarker);
  EXPECT_EQ(GetParam().call(buffer.data()), GetParam().result);
  EXPECT_EQ(buffer, GetParam().buffer);
  EXPECT_TRUE(sim().ReceivedBytes().empty());
}

const Bytes kAllMarker(10, kMarker);

// The arguments are within range, so -6 can only come from the closed port. Runs of length 0
// return 1 without needing a port. ReadRom clears its eight bytes even though it fails, and the
// last two markers show that it stops there.
INSTANTIATE_TEST_SUITE_P(
    Pages, PagesClosedPortTest,
    ::testing::Values(
        ClosedCase{"WritePage", [](uint8_t* b) { return AT88RF256_12_WritePage(b, 0); }, -6, kAllMarker},
        ClosedCase{"ReadPage", [](uint8_t* b) { return AT88RF256_12_ReadPage(b, 0); }, -6, kAllMarker},
        ClosedCase{"WriteData", [](uint8_t* b) { return AT88RF256_12_WriteData(b, 0, 5); }, -6, kAllMarker},
        ClosedCase{"WriteDataLength0", [](uint8_t* b) { return AT88RF256_12_WriteData(b, 0, 0); }, 1, kAllMarker},
        ClosedCase{"ReadData", [](uint8_t* b) { return AT88RF256_12_ReadData(b, 0, 5); }, -6, kAllMarker},
        ClosedCase{"ReadDataLength0", [](uint8_t* b) { return AT88RF256_12_ReadData(b, 0, 0); }, 1, kAllMarker},
        ClosedCase{"ReadRomStillZerosAllEight", [](uint8_t* b) { return AT88RF256_12_ReadRom(b); }, -6,
                   {0, 0, 0, 0, 0, 0, 0, 0, kMarker, kMarker}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
