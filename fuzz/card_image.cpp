// SPDX-License-Identifier: Apache-2.0
// The card image read over replies the fuzzer makes: its own reply layout
// ('S', 2048 image bytes, their sum), its own time limits (1 s for the first
// character and the start byte, 30 s for each byte after it), read straight
// into the caller's 2049 bytes.
#include "checks.h"
#include "link/link.h"
#include "port/memory_port.h"
#include "tavor32.h"

namespace tavor32::fuzz {

namespace {

namespace memport = tavor32::port::memory;

constexpr std::size_t kImageBytes = 2048;
constexpr std::size_t kReplyBytes = 1 + kImageBytes + 1;
constexpr std::uint32_t kStartDelaysMs[8] = {0, kWaitFails, kShortWrites, 0, 300, 1300, 0, kEarly};
constexpr std::uint32_t kStallsMs[8] = {0, 0, 0, 0, 1500, 25000, 35000, 0};

// A reply: header byte (bits 0-2 start delay class, 3-5 stall class, 6 make
// it whole: pad to the full reply and put the right sum in, 7 hang-up), the
// stall position (two bytes) when it stalls, a fill byte and a two-byte
// length, then that many bytes.
Chunk ReadImageReply(Input& in) {
  Chunk chunk;
  const std::uint8_t header = in.Byte();
  SetStart(chunk, kStartDelaysMs[header & 7]);
  chunk.stall_ms = kStallsMs[(header >> 3) & 7];
  if (chunk.stall_ms != 0) chunk.stall_at = (in.Byte() << 8 | in.Byte()) % (kReplyBytes + 1);
  chunk.hang_up = (header & 0x80) != 0;
  const std::uint8_t fill = in.Byte();
  const std::size_t length = static_cast<std::size_t>(in.Byte() << 8 | in.Byte());
  chunk.bytes = in.Take(length);
  if ((header & 0x40) != 0) {
    chunk.bytes.resize(kReplyBytes, fill);
    chunk.bytes[kReplyBytes - 1] = Sum(&chunk.bytes[1], kImageBytes);
  }
  if (chunk.stall_ms == 0) chunk.stall_at = chunk.bytes.size();
  return chunk;
}

// The read as the protocol defines it, over the line model.
int ModelReadImage(LineModel& line, bool open, std::vector<Bytes>& writes, Bytes& image) {
  if (!open) return -6;
  const Bytes frame = RequestFrame({0x09});
  std::size_t kept = 0;
  if (!line.Write(frame.size(), &kept)) return -12;
  if (kept != 0) writes.emplace_back(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(kept));
  if (kept != frame.size()) return -12;
  line.Prepare(1000, 1000);
  if (line.AwaitFirst() != 1) return -2;
  std::uint8_t byte = 0;
  if (!line.Read(&byte)) return -12;
  image[0] = byte;
  if (byte != 0x53) return -12;
  line.SetReadTimeout(30000);
  for (std::size_t i = 0; i <= kImageBytes; ++i) {
    if (!line.Read(&byte)) return -12;
    image[i] = byte;
  }
  return Sum(image.data(), kImageBytes) == image[kImageBytes] ? 1 : -12;
}

}  // namespace

std::string CheckCardImage(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t first = in.Byte();
  const int calls = 1 + (first & 1);
  const bool closed = (first & 2) != 0;  // the link is closed before the reads
  std::vector<Chunk> chunks;
  while (!in.Empty() && chunks.size() < 4) chunks.push_back(ReadImageReply(in));

  memport::Reset();
  if (!QueueChunks(chunks)) return {};
  ClosesAtEnd closes;
  if (AT88RF256_12_OpenCommPort(1) != TAVOR32_OK) return "the memory port did not open";

  if (closed) AT88RF256_12_CloseCommPort();

  LineModel line(chunks, false);
  std::vector<Bytes> writes;
  for (int call = 0; call < calls; ++call) {
    Bytes image = Pattern(kImageBytes + 1, static_cast<std::uint8_t>(0x3C + call));
    GuardedBuffer buffer(image);
    const int got = AT88RF256_12_ReadDataCard(buffer.Data());
    const int want = ModelReadImage(line, !closed, writes, image);
    const std::string failure = Join({CheckResultSet("ReadDataCard", got, {1, -2, -6, -12}),
                                      Compare("ReadDataCard", got, want), buffer.Check("image", image)});
    if (!failure.empty()) return failure;
  }
  return Join({CheckWrites(writes), CheckReceives(line)});
}

}  // namespace tavor32::fuzz
