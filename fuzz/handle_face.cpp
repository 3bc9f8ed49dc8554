// SPDX-License-Identifier: Apache-2.0
// The reader-handle face against the legacy face, over replies the fuzzer
// makes. A case runs twice on the same served replies: once through the 33
// legacy names (which the other targets judge against a model of the
// protocol) and once through the tavor32_* functions on a reader opened by
// name. The two faces share their protocol steps, so they must put the same
// bytes on the wire and agree call for call: success with the same data; a
// refusal of the handle face where the legacy face gives -(s & 0x7F) for the
// status byte s the reader kept; a vanished device where the legacy face
// saw a communication failure; any other result the same. The handle face's
// outputs are written on success only and never beyond their sizes.
//
// The run operations (data_read, data_write) differ from their legacy names
// on purpose, in range and in what a partial page carries; they run alone,
// judged by their own buffer rules.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "checks.h"
#include "port/memory_port.h"
#include "tavor32.h"

namespace tavor32::fuzz {

namespace {

namespace memport = tavor32::port::memory;

constexpr TimingClasses kHandleTiming{
    {0, kWaitFails, kShortWrites, 0, 300, 1300, 2500, kEarly},
    {0, 0, 0, 0, 500, 1500, 2500, 3500},
};
constexpr std::size_t kMaxChunks = 48;
constexpr std::uint8_t kSelectors = 27;

// What one call of one face left behind.
struct Outcome {
  int result = 0;
  Bytes data;  // the output that succeeded, in a shape both faces share
};

// One face's run of a case: results of the calls in order, and what the
// memory port saw.
struct Run {
  std::vector<Outcome> outcomes;
  std::vector<int> last_status;  // the handle face's, after each call
  std::vector<Bytes> writes;
  std::vector<memport::ReceiveRecord> receives;
};

std::vector<Bytes> RecordedWrites() {
  std::vector<Bytes> writes;
  for (std::size_t i = 0; i < memport::WriteCount(); ++i) {
    const memport::WriteRecord write = memport::WriteAt(i);
    if (write.count == 0) continue;
    writes.emplace_back(memport::WrittenBytes() + write.offset, memport::WrittenBytes() + write.offset + write.count);
  }
  return writes;
}

std::vector<memport::ReceiveRecord> RecordedReceives() {
  std::vector<memport::ReceiveRecord> receives;
  for (std::size_t i = 0; i < memport::ReceiveCount(); ++i) receives.push_back(memport::ReceiveAt(i));
  return receives;
}

bool SameReceive(const memport::ReceiveRecord& a, const memport::ReceiveRecord& b) {
  return a.prepared_at_ms == b.prepared_at_ms && a.read_timeout_ms == b.read_timeout_ms &&
         a.last_read_timeout_ms == b.last_read_timeout_ms && a.first_wait_ms == b.first_wait_ms && a.reads == b.reads;
}

// The arguments of a call, read from its plan the same way for both faces.
struct Arguments {
  explicit Arguments(const CallPlan& plan) : in(plan.arguments.data(), plan.arguments.size()) {}
  std::uint8_t Byte() { return in.Byte(); }
  Bytes Take(std::size_t count) {
    Bytes bytes = in.Take(count);
    bytes.resize(count, 0);
    return bytes;
  }
  Input in;
};

// ---- the legacy face ----------------------------------------------------------

Outcome Legacy(std::uint8_t selector, Arguments args) {
  Outcome o;
  auto output = [&](std::size_t size) { return Pattern(size, 0x5C); };
  switch (selector % kSelectors) {
    case 0: o.result = AT88RF256_12_Beep(args.Byte()); break;
    case 1: o.result = AT88RF256_12_PowerOn(); break;
    case 2: o.result = AT88RF256_12_PowerOff(); break;
    case 3: {
      const std::uint8_t a = args.Byte(), b = args.Byte(), v = args.Byte();
      o.result = eeWriteByte(a, b, &v);
      break;
    }
    case 4: {
      const std::uint8_t a = args.Byte(), b = args.Byte();
      Bytes value = output(1);
      o.result = eeReadByte(a, b, value.data());
      if (o.result == 1) o.data = value;
      break;
    }
    case 5: {
      Bytes version = output(7);
      o.result = GetRfRwVersion_1(version.data());
      if (o.result == 1) o.data.assign(version.begin(), version.begin() + 5);
      break;
    }
    case 6: {
      const std::uint8_t number = args.Byte();
      const Bytes page = args.Take(4);
      o.result = AT88RF256_12_WritePage(page.data(), number);
      break;
    }
    case 7: {
      const std::uint8_t number = args.Byte();
      Bytes page = output(4);
      o.result = AT88RF256_12_ReadPage(page.data(), number);
      if (o.result == 1) o.data = page;
      break;
    }
    case 8: {
      Bytes rom = output(8);
      o.result = AT88RF256_12_ReadRom(rom.data());
      if (o.result == 1) o.data.assign(rom.begin(), rom.begin() + 4);
      break;
    }
    case 9: o.result = AT88RF256_12_WriteLockByte(args.Byte()); break;
    case 10: o.result = AT88RF256_12_WriteConfigurationBits(args.Take(3).data()); break;
    case 11: o.result = AT88RF256_12_WritePassword(args.Take(4).data()); break;
    case 12: o.result = AT88RF256_12_CheckPassword(args.Take(4).data()); break;
    case 13: o.result = AT88RF256_12_DisableChip(); break;
    case 14: {
      Bytes image = output(2049);
      o.result = AT88RF256_12_ReadDataCard(image.data());
      if (o.result == 1) o.data.assign(image.begin(), image.begin() + 2048);
      break;
    }
    case 15: {
      const Bytes block = args.Take(10);
      Bytes reply = output(1);
      o.result = TI0036_Write(block.data(), reply.data());
      if (o.result == 1) o.data = reply;
      break;
    }
    case 16: {
      Bytes block = output(10);
      std::uint8_t type = 0;
      o.result = TI0036_Read(block.data(), &type);
      if (o.result == 1) {
        o.data = block;
        o.data.push_back(type);
      }
      break;
    }
    case 17: {
      const std::uint8_t count = args.Byte() % 18;
      const Bytes data = args.Take(count);
      std::uint8_t first = 0, second = 0;
      o.result = TI0036_CalCRC16(data.data(), count, &first, &second);
      if (o.result == 1) o.data = {first, second};
      break;
    }
    case 18: {
      const std::uint8_t attempts = static_cast<std::uint8_t>(1 + args.Byte() % 3);
      Bytes block = output(10);
      o.result = TI0034_ReadRom(block.data(), attempts);
      if (o.result == 1) o.data = block;
      break;
    }
    case 19: {
      Bytes code = output(4);
      o.result = EM4100_ReadRom(code.data());
      if (o.result == 1) o.data = code;
      break;
    }
    case 20: {
      const std::uint8_t block = args.Byte() % 9;
      Bytes data = args.Take(4);
      o.result = Command57(0, 0, 0, 0, 2, block, data.data());
      break;
    }
    case 21: {
      const std::uint8_t block = args.Byte() % 9;
      Bytes data = output(4);
      o.result = Command57(0, 0, 0, 0, 3, block, data.data());
      if (o.result == 0) o.data = data;
      break;
    }
    case 22: o.result = MG_CLE(); break;
    case 23: {
      args.Byte();  // the handle face's capacity
      Bytes data = output(60);
      std::uint8_t count = 0xEE;
      o.result = MG_CardRead(data.data(), &count);
      if (o.result == 1) o.data.assign(data.begin(), data.begin() + count);
      break;
    }
    case 24: {
      const std::uint8_t count = args.Byte() % 64;
      Bytes data = args.Take(count);
      data.push_back(0);  // byte 0 must be writable even for no data: it takes the answer
      o.result = MG_CardWrite(data.data(), count);
      break;
    }
    default:
      break;
  }
  return o;
}

// ---- the handle face ----------------------------------------------------------

// Runs `call` with an output of `size` bytes and checks the output's rules:
// guards intact, untouched unless the call succeeded.
std::string WithOutput(std::size_t size, Outcome& o, const char* name,
                       const std::function<int(std::uint8_t*)>& call) {
  const Bytes before = Pattern(size, 0x3A);
  GuardedBuffer buffer(before);
  o.result = call(buffer.Data());
  Bytes after(buffer.Data(), buffer.Data() + size);
  if (o.result != TAVOR32_OK) return buffer.Check(name, before);
  o.data = after;
  return buffer.Check(name, after);
}

std::string Handle(tavor32_reader* r, std::uint8_t selector, Arguments args, Outcome& o) {
  switch (selector % kSelectors) {
    case 0: o.result = tavor32_beep(r, args.Byte()); return {};
    case 1: o.result = tavor32_power_on(r); return {};
    case 2: o.result = tavor32_power_off(r); return {};
    case 3: {
      const std::uint8_t a = args.Byte(), b = args.Byte(), v = args.Byte();
      o.result = tavor32_eeprom_write(r, a, b, v);
      return {};
    }
    case 4: {
      const std::uint8_t a = args.Byte(), b = args.Byte();
      return WithOutput(1, o, "eeprom_read", [&](std::uint8_t* out) { return tavor32_eeprom_read(r, a, b, out); });
    }
    case 5: return WithOutput(5, o, "reader_version", [&](std::uint8_t* out) { return tavor32_reader_version(r, out); });
    case 6: {
      const std::uint8_t number = args.Byte();
      const Bytes page = args.Take(4);
      GuardedBuffer input(page);
      o.result = tavor32_page_write(r, number, input.Data());
      return input.Check("page_write's page", page);
    }
    case 7: {
      const std::uint8_t number = args.Byte();
      return WithOutput(4, o, "page_read", [&](std::uint8_t* out) { return tavor32_page_read(r, number, out); });
    }
    case 8: return WithOutput(4, o, "rom_read", [&](std::uint8_t* out) { return tavor32_rom_read(r, out); });
    case 9: o.result = tavor32_lock_write(r, args.Byte()); return {};
    case 10: {
      const Bytes config = args.Take(3);
      GuardedBuffer input(config);
      o.result = tavor32_config_write(r, input.Data());
      return input.Check("config_write's bytes", config);
    }
    case 11:
    case 12: {
      const Bytes password = args.Take(4);
      GuardedBuffer input(password);
      o.result = selector % kSelectors == 11 ? tavor32_password_write(r, input.Data())
                                             : tavor32_password_check(r, input.Data());
      return input.Check("password", password);
    }
    case 13: o.result = tavor32_chip_disable(r); return {};
    case 14:
      return WithOutput(2048, o, "card_image_read",
                        [&](std::uint8_t* out) { return tavor32_card_image_read(r, out, nullptr, nullptr); });
    case 15: {
      const Bytes block = args.Take(10);
      GuardedBuffer input(block);
      const std::string failure =
          WithOutput(1, o, "ti_write", [&](std::uint8_t* out) { return tavor32_ti_write(r, input.Data(), out); });
      return failure.empty() ? input.Check("ti_write's block", block) : failure;
    }
    case 16: {
      std::uint8_t type = 0x3A;
      const std::string failure =
          WithOutput(10, o, "ti_read", [&](std::uint8_t* out) { return tavor32_ti_read(r, out, &type); });
      if (o.result == TAVOR32_OK) o.data.push_back(type);
      if (o.result != TAVOR32_OK && type != 0x3A) return "ti_read wrote its type byte on a failure";
      return failure;
    }
    case 17: {
      const std::uint8_t count = args.Byte() % 18;
      const Bytes data = args.Take(count);
      GuardedBuffer input(data);
      const std::string failure =
          WithOutput(2, o, "ti_crc", [&](std::uint8_t* out) { return tavor32_ti_crc(r, input.Data(), count, out); });
      return failure.empty() ? input.Check("ti_crc's data", data) : failure;
    }
    case 18: {
      const std::uint8_t attempts = static_cast<std::uint8_t>(1 + args.Byte() % 3);
      return WithOutput(10, o, "ti_read_checked",
                        [&](std::uint8_t* out) { return tavor32_ti_read_checked(r, out, attempts); });
    }
    case 19: return WithOutput(4, o, "em4100_read", [&](std::uint8_t* out) { return tavor32_em4100_read(r, out); });
    case 20: {
      const std::uint8_t block = args.Byte() % 9;
      const Bytes data = args.Take(4);
      GuardedBuffer input(data);
      o.result = tavor32_block_write(r, block, input.Data());
      return input.Check("block_write's data", data);
    }
    case 21: {
      const std::uint8_t block = args.Byte() % 9;
      return WithOutput(4, o, "block_read", [&](std::uint8_t* out) { return tavor32_block_read(r, block, out); });
    }
    case 22: o.result = tavor32_mag_clear(r); return {};
    case 23: {
      const std::size_t capacity = args.Byte() % 64;
      std::size_t length = 0xEEEE;
      const std::string failure = WithOutput(capacity, o, "mag_read", [&](std::uint8_t* out) {
        return tavor32_mag_read(r, out, capacity, &length);
      });
      if (!failure.empty()) return failure;
      if (o.result == TAVOR32_OK) {
        if (length > capacity) return "mag_read succeeded with more data than its capacity";
        o.data.resize(length);
      } else if (o.result == TAVOR32_ERR_RANGE) {
        if (length <= capacity || length > 59) return "mag_read refused a capacity without a size that needs more";
        o.data.assign(1, static_cast<std::uint8_t>(length));  // the size needed, for the comparison
      } else if (length != 0xEEEE) {
        return "mag_read gave a length on a failure";
      }
      return {};
    }
    case 24: {
      const std::uint8_t count = args.Byte() % 64;
      const Bytes data = args.Take(count);
      GuardedBuffer input(data);
      o.result = tavor32_mag_write(r, input.Data(), count);
      return input.Check("mag_write's data", data);
    }
    case 25: {
      const std::uint8_t first = args.Byte() % 9;
      const Bytes data = args.Take(args.Byte() % 40);
      GuardedBuffer input(data);
      o.result = tavor32_data_write(r, first, input.Data(), data.size());
      const bool fits = data.empty() || (first <= 6 && (data.size() + 3) / 4 <= static_cast<std::size_t>(7 - first));
      if (!fits && o.result != TAVOR32_ERR_RANGE) return "data_write did not refuse a run beyond page 6";
      return input.Check("data_write's data", data);
    }
    case 26: {
      const std::uint8_t first = args.Byte() % 9;
      const std::size_t length = args.Byte() % 40;
      const std::string failure = WithOutput(length, o, "data_read", [&](std::uint8_t* out) {
        return tavor32_data_read(r, first, out, length);
      });
      const bool fits = length == 0 || (first <= 7 && (length + 3) / 4 <= static_cast<std::size_t>(8 - first));
      if (!fits && o.result != TAVOR32_ERR_RANGE) return "data_read did not refuse a run beyond page 7";
      return failure;
    }
    default:
      return {};
  }
}

bool RunsAlone(std::uint8_t selector) { return selector % kSelectors >= 25; }

// What the legacy face gives where the handle face gave `handle` (with the
// reader's last status byte `status`), for a command whose legacy success is
// `legacy_ok`.
std::string Agree(std::uint8_t selector, const Outcome& handle, int status, const Outcome& legacy) {
  const std::uint8_t command = selector % kSelectors;
  const int legacy_ok = command == 20 || command == 21 ? 0 : 1;
  const std::string call = "call " + std::to_string(command) + ": handle face " + std::to_string(handle.result) +
                           ", legacy face " + std::to_string(legacy.result);
  switch (handle.result) {
    case TAVOR32_OK:
      if (legacy.result != legacy_ok) return call;
      if (command == 23 && legacy.data.size() != handle.data.size()) return call + ": a different magnetic length";
      if (handle.data != legacy.data) return call + ": different data (" + Hex(handle.data) + " / " + Hex(legacy.data) + ")";
      return {};
    case TAVOR32_ERR_REFUSED:
      if (status < 0 || status == 1) return call + ": a refusal without a status byte";
      return legacy.result == MapStatus(static_cast<std::uint8_t>(status)) ? std::string{} : call + " (status " + std::to_string(status) + ")";
    case TAVOR32_ERR_GONE:
      // The legacy ROM loop goes on through a failing line and runs out.
      return legacy.result == TAVOR32_ERR_COMM || (command == 18 && legacy.result == TAVOR32_ERR_EXHAUSTED) ? std::string{}
                                                                                                          : call;
    case TAVOR32_ERR_RANGE:
      // A magnetic buffer too small for what was read.
      if (command == 23 && legacy.result == 1) {
        return handle.data.size() == 1 && handle.data[0] == legacy.data.size() ? std::string{} : call;
      }
      return legacy.result == TAVOR32_ERR_RANGE ? std::string{} : call;
    default:
      return legacy.result == handle.result ? std::string{} : call;
  }
}

// Whether the faces' paths part after this call, so that what follows is no
// longer the same case: the legacy ROM loop stops at a status that reads as
// "not open", which the handle face takes for a refusal and reads on.
bool PathsPart(std::uint8_t selector, const Outcome& legacy) {
  return selector % kSelectors == 18 && legacy.result == TAVOR32_ERR_NOT_OPEN;
}

}  // namespace

std::string CheckHandleFace(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::vector<CallPlan> plans = TakeCallPlans(in);
  std::vector<Chunk> chunks;
  while (!in.Empty() && chunks.size() < kMaxChunks) {
    bool fix_sum = false;
    Chunk chunk = ReadChunk(in, kHandleTiming, &fix_sum);
    if (fix_sum) FixFrameSums(chunk.bytes);
    chunks.push_back(chunk);
  }

  // The handle face first: its run decides how much of the case both share.
  Run handle;
  memport::Reset();
  if (!QueueChunks(chunks)) return {};  // beyond the port's capacities: not a case
  tavor32_reader* reader = nullptr;
  if (tavor32_open("COM1", 2400, &reader) != TAVOR32_OK) return "the handle face did not open the memory port";
  if (tavor32_last_status(reader) != -1) return "a new reader has a last status";
  for (const CallPlan& plan : plans) {
    Outcome outcome;
    const std::string failure = Handle(reader, plan.selector, Arguments(plan), outcome);
    if (!failure.empty()) {
      tavor32_close(reader);
      return failure;
    }
    handle.outcomes.push_back(outcome);
    handle.last_status.push_back(tavor32_last_status(reader));
  }
  tavor32_close(reader);
  handle.writes = RecordedWrites();
  handle.receives = RecordedReceives();

  // Run operations that differ on purpose are judged alone.
  if (std::any_of(plans.begin(), plans.end(), [](const CallPlan& plan) { return RunsAlone(plan.selector); })) return {};

  Run legacy;
  memport::Reset();
  if (!QueueChunks(chunks)) return {};
  {
    ClosesAtEnd closes;
    if (AT88RF256_12_OpenCommPort(1) != TAVOR32_OK) return "the legacy face did not open the memory port";
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const Outcome outcome = Legacy(plans[i].selector, Arguments(plans[i]));
      if (PathsPart(plans[i].selector, outcome)) return {};
      const std::string disagreement = Agree(plans[i].selector, handle.outcomes[i], handle.last_status[i], outcome);
      if (!disagreement.empty()) return disagreement;
      // A vanished device ends what the two faces do alike: the legacy face
      // goes on failing, the handle face fails at once.
      if (handle.outcomes[i].result == TAVOR32_ERR_GONE) return {};
    }
  }
  legacy.writes = RecordedWrites();
  legacy.receives = RecordedReceives();
  if (legacy.writes != handle.writes) return "the faces put different bytes on the wire";
  if (legacy.receives.size() != handle.receives.size() ||
      !std::equal(legacy.receives.begin(), legacy.receives.end(), handle.receives.begin(), SameReceive)) {
    return "the faces received differently";
  }
  return {};
}

}  // namespace tavor32::fuzz
