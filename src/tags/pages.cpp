// SPDX-License-Identifier: Apache-2.0
// AT88RF256-12 page access: 4-byte pages, written with a second attempt and
// read with a double exchange; runs of bytes spread over consecutive pages.
#include <algorithm>
#include <cstring>

#include "export.h"
#include "faces.h"
#include "frames/frames.h"
#include "link/link.h"
#include "status.h"

namespace tavor32 {

namespace {

constexpr std::uint8_t kWritePageCode = 0x01;
constexpr std::uint8_t kReadPageCode = 0x02;
constexpr std::uint8_t kWritePageOperation = 0x08;  // low nibble of the page operation byte
constexpr std::uint8_t kReadPageOperation = 0x04;
constexpr std::uint8_t kLastWritablePage = TAVOR32_LAST_WRITABLE_PAGE;
constexpr std::uint8_t kLastReadablePage = TAVOR32_LAST_PAGE;
constexpr std::uint8_t kRomPage = TAVOR32_LAST_PAGE;
constexpr int kPageBytes = TAVOR32_PAGE_BYTES;
constexpr int kWritePagePayload = 2 + kPageBytes;
constexpr int kReadPagePayload = 2;
constexpr int kReadPageReply = 1 + kPageBytes;  // status, page bytes
constexpr int kPageWriteAttempts = 2;
constexpr std::int16_t kPageReplyTimeout = kReplyTimeout3s;
constexpr std::size_t kReadablePages = kLastReadablePage + 1;

std::uint8_t PageOperationByte(std::uint8_t page, std::uint8_t operation) {
  return static_cast<std::uint8_t>(page << 4 | operation);
}

Outcome WritePage(CommLink& link, const std::uint8_t* page, std::uint8_t page_number) {
  if (page_number > kLastWritablePage) return Outcome::kOutOfRange;
  std::uint8_t payload[kWritePagePayload] = {kWritePageCode, PageOperationByte(page_number, kWritePageOperation)};
  std::memcpy(&payload[2], page, kPageBytes);
  const Request request{payload, kWritePagePayload, kPageReplyTimeout};
  Outcome result = Outcome::kOk;
  for (int attempt = 0; attempt < kPageWriteAttempts; ++attempt) {
    result = RunCommand(link, request);
    if (result.Ok() || EndsCommand(link)) return result;
  }
  return result;
}

// Two exchanges of the same request; `page` gets the page of the first reply
// as soon as it has come, and the result is that of the second.
Outcome ReadPage(CommLink& link, std::uint8_t* page, std::uint8_t page_number) {
  if (page_number > kLastReadablePage) return Outcome::kOutOfRange;
  const std::uint8_t payload[kReadPagePayload] = {kReadPageCode, PageOperationByte(page_number, kReadPageOperation)};
  const Request request{payload, kReadPagePayload, kPageReplyTimeout, kReadPageReply};
  const Outcome first = RunCommand(link, request);
  if (!first.Ok()) return first;
  std::memcpy(page, &link.reply[1], kPageBytes);
  return RunCommand(link, Request{payload, kReadPagePayload, kPageReplyTimeout});
}

// The legacy run write: the page area is not cleared between pages, so the
// positions of a final partial page repeat the previous page's bytes (zeros
// in a run shorter than a page).
Outcome WriteRunPadded(CommLink& link, const std::uint8_t* data, std::uint8_t first_page, std::uint8_t length) {
  if (length == 0) return Outcome::kOk;
  std::uint8_t area[kPageBytes] = {};
  std::uint8_t page_number = first_page;
  int position = 0;
  for (int k = 0; k < length; ++k) {
    area[position++] = data[k];
    if (position < kPageBytes) continue;
    const Outcome result = WritePage(link, area, page_number);
    if (!result.Ok()) return result;
    ++page_number;
    position = 0;
  }
  if (position == 0) return Outcome::kOk;
  return WritePage(link, area, page_number);
}

Outcome ReadRun(CommLink& link, std::uint8_t* data, std::uint8_t first_page, std::size_t length) {
  std::uint8_t area[kPageBytes];
  std::uint8_t page_number = first_page;
  for (std::size_t offset = 0; offset < length; offset += kPageBytes) {
    const Outcome result = ReadPage(link, area, page_number);
    if (!result.Ok()) return result;
    std::memcpy(&data[offset], area, kPageBytes);
    ++page_number;
  }
  return Outcome::kOk;
}

std::size_t PagesFor(std::size_t length) { return (length + kPageBytes - 1) / kPageBytes; }

// A run from `first_page` that ends on `last_page` at the latest.
bool RunFits(std::uint8_t first_page, std::size_t length, std::uint8_t last_page) {
  return first_page <= last_page && PagesFor(length) <= static_cast<std::size_t>(last_page - first_page + 1);
}

// The handle face's run write: refused before anything is sent when it would
// pass the last writable page; a final partial page is read first, so that
// only the run's bytes in it change.
Outcome WriteRunKeeping(CommLink& link, std::uint8_t first_page, const std::uint8_t* data, std::size_t length) {
  if (length == 0) return Outcome::kOk;
  if (!RunFits(first_page, length, kLastWritablePage)) return Outcome::kOutOfRange;
  const std::size_t whole_pages = length / kPageBytes;
  const std::size_t rest = length % kPageBytes;
  std::uint8_t last[kPageBytes] = {};
  const auto last_page = static_cast<std::uint8_t>(first_page + whole_pages);
  if (rest != 0) {
    const Outcome read = ReadPage(link, last, last_page);
    if (!read.Ok()) return read;
    std::memcpy(last, data + whole_pages * kPageBytes, rest);
  }
  for (std::size_t page = 0; page < whole_pages; ++page) {
    const Outcome result = WritePage(link, data + page * kPageBytes, static_cast<std::uint8_t>(first_page + page));
    if (!result.Ok()) return result;
  }
  if (rest == 0) return Outcome::kOk;
  return WritePage(link, last, last_page);
}

}  // namespace

}  // namespace tavor32

using namespace tavor32;

extern "C" {

// ---- legacy face ------------------------------------------------------------

int16_t TAVOR32_CALL AT88RF256_12_WritePage(const uint8_t* page, uint8_t page_number) {
  return OnDefaultReader([&](CommLink& link) { return WritePage(link, page, page_number); });
}

int16_t TAVOR32_CALL AT88RF256_12_ReadPage(uint8_t* page, uint8_t page_number) {
  return OnDefaultReader([&](CommLink& link) { return ReadPage(link, page, page_number); });
}

int16_t TAVOR32_CALL AT88RF256_12_WriteData(const uint8_t* data, uint8_t first_page, uint8_t length) {
  return OnDefaultReader([&](CommLink& link) { return WriteRunPadded(link, data, first_page, length); });
}

int16_t TAVOR32_CALL AT88RF256_12_ReadData(uint8_t* data, uint8_t first_page, uint8_t length) {
  // The slices read before a failure stay stored.
  return OnDefaultReader([&](CommLink& link) { return ReadRun(link, data, first_page, length); });
}

int16_t TAVOR32_CALL AT88RF256_12_ReadRom(uint8_t* rom) {
  return OnDefaultReader([&](CommLink& link) {
    // Zeros, not whatever memory held, when the first exchange fails.
    std::uint8_t area[kPageBytes] = {};
    const Outcome result = ReadPage(link, area, kRomPage);
    std::memcpy(rom, area, kPageBytes);
    std::memset(rom + kPageBytes, 0, kPageBytes);
    return result;
  });
}

// ---- handle face --------------------------------------------------------------

int16_t TAVOR32_CALL tavor32_page_write(tavor32_reader* r, uint8_t page_number, const uint8_t page[4]) {
  if (page == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) { return WritePage(link, page, page_number); });
}

int16_t TAVOR32_CALL tavor32_page_read(tavor32_reader* r, uint8_t page_number, uint8_t page[4]) {
  if (page == nullptr) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) {
    std::uint8_t area[kPageBytes];
    const Outcome result = ReadPage(link, area, page_number);
    if (result.Ok()) std::memcpy(page, area, kPageBytes);
    return result;
  });
}

int16_t TAVOR32_CALL tavor32_data_write(tavor32_reader* r, uint8_t first_page, const uint8_t* data, size_t length) {
  if (data == nullptr && length != 0) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) { return WriteRunKeeping(link, first_page, data, length); });
}

int16_t TAVOR32_CALL tavor32_data_read(tavor32_reader* r, uint8_t first_page, uint8_t* data, size_t length) {
  if (data == nullptr && length != 0) return kOutOfRange;
  return OnReader(r, [&](CommLink& link) {
    if (length == 0) return Outcome::kOk;
    if (!RunFits(first_page, length, kLastReadablePage)) return Outcome::kOutOfRange;
    std::uint8_t pages[kReadablePages * kPageBytes];
    const Outcome result = ReadRun(link, pages, first_page, length);
    if (result.Ok()) std::copy_n(pages, length, data);
    return result;
  });
}

int16_t TAVOR32_CALL tavor32_rom_read(tavor32_reader* r, uint8_t rom[4]) { return tavor32_page_read(r, kRomPage, rom); }

}  // extern "C"
