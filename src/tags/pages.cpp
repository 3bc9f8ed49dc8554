// AT88RF256-12 page access: 4-byte pages, written with a second attempt and
// read with a double exchange; runs of bytes spread over consecutive pages.
#include <cstring>

#include "export.h"
#include "frames/frames.h"
#include "link/link.h"
#include "status.h"

namespace tavor32 {

namespace {

constexpr std::uint8_t kWritePageCode = 0x01;
constexpr std::uint8_t kReadPageCode = 0x02;
constexpr std::uint8_t kWritePageOperation = 0x08;  // low nibble of the page operation byte
constexpr std::uint8_t kReadPageOperation = 0x04;
constexpr std::uint8_t kLastWritablePage = 6;
constexpr std::uint8_t kLastReadablePage = 7;
constexpr std::uint8_t kRomPage = 7;
constexpr int kPageBytes = 4;
constexpr int kWritePagePayload = 2 + kPageBytes;
constexpr int kReadPagePayload = 2;
constexpr int kReadPageReply = 1 + kPageBytes;  // status, page bytes
constexpr int kPageWriteAttempts = 2;
constexpr std::int16_t kPageReplyTimeout = kReplyTimeout3s;

std::uint8_t PageOperationByte(std::uint8_t page, std::uint8_t operation) {
  return static_cast<std::uint8_t>(page << 4 | operation);
}

void PutReadPageRequest(std::uint8_t page_number) {
  CommLink.FrameBuffer[0] = kReadPageCode;
  CommLink.FrameBuffer[1] = PageOperationByte(page_number, kReadPageOperation);
}

std::int16_t WritePage(const std::uint8_t* page, std::uint8_t page_number) {
  if (page_number > kLastWritablePage) return kOutOfRange;
  std::int16_t result = kOk;
  for (int attempt = 0; attempt < kPageWriteAttempts; ++attempt) {
    // Each attempt is built afresh: the reply of the first overwrote it.
    CommLink.FrameBuffer[0] = kWritePageCode;
    CommLink.FrameBuffer[1] = PageOperationByte(page_number, kWritePageOperation);
    std::memcpy(&CommLink.FrameBuffer[2], page, kPageBytes);
    result = RunCommand(kWritePagePayload, kPageReplyTimeout);
    if (result == kOk) return kOk;
  }
  return result;
}

// Two exchanges of the same request; the caller gets the page of the first
// reply and the result of the second.
std::int16_t ReadPage(std::uint8_t* page, std::uint8_t page_number) {
  if (page_number > kLastReadablePage) return kOutOfRange;
  PutReadPageRequest(page_number);
  const std::int16_t first = RunCommandFor(kReadPagePayload, kPageReplyTimeout, kReadPageReply);
  if (first != kOk) return first;
  std::memcpy(page, &CommLink.FrameBuffer[1], kPageBytes);
  PutReadPageRequest(page_number);
  return RunCommand(kReadPagePayload, kPageReplyTimeout);
}

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

int16_t TAVOR32_CALL AT88RF256_12_WritePage(const uint8_t* page, uint8_t page_number) {
  return WritePage(page, page_number);
}

int16_t TAVOR32_CALL AT88RF256_12_ReadPage(uint8_t* page, uint8_t page_number) {
  return ReadPage(page, page_number);
}

int16_t TAVOR32_CALL AT88RF256_12_WriteData(const uint8_t* data, uint8_t first_page, uint8_t length) {
  if (length == 0) return kOk;
  // Starts as zeros in every call, so a final page of a run shorter than a
  // page carries zeros where the run does not reach; in a longer run those
  // positions repeat the previous page's bytes.
  std::uint8_t area[kPageBytes] = {};
  std::uint8_t page_number = first_page;
  int position = 0;
  for (int k = 0; k < length; ++k) {
    area[position++] = data[k];
    if (position < kPageBytes) continue;
    const std::int16_t result = WritePage(area, page_number);
    if (result != kOk) return result;
    ++page_number;
    position = 0;
  }
  if (position == 0) return kOk;
  return WritePage(area, page_number);
}

int16_t TAVOR32_CALL AT88RF256_12_ReadData(uint8_t* data, uint8_t first_page, uint8_t length) {
  std::uint8_t area[kPageBytes];
  std::uint8_t page_number = first_page;
  for (int offset = 0; offset < length; offset += kPageBytes) {
    const std::int16_t result = ReadPage(area, page_number);
    if (result != kOk) return result;
    std::memcpy(&data[offset], area, kPageBytes);
    ++page_number;
  }
  return kOk;
}

int16_t TAVOR32_CALL AT88RF256_12_ReadRom(uint8_t* rom) {
  // Zeros, not whatever memory held, when the first exchange fails.
  std::uint8_t area[kPageBytes] = {};
  const std::int16_t result = ReadPage(area, kRomPage);
  std::memcpy(rom, area, kPageBytes);
  std::memset(rom + kPageBytes, 0, kPageBytes);
  return result;
}

}  // extern "C"
