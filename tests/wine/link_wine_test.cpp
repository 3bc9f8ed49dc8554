// SPDX-License-Identifier: Apache-2.0
// The port link through the Win32 backend: which COM port opens at which
// speed, ports that are out of range or absent, closing; and the DLL's
// exports as a program in another language reaches them, by plain name.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "wine_fixture.h"

namespace tavor32::wine {
namespace {

// A function looked up by name, as the type the caller knows it by.
template <typename Function>
Function Lookup(HMODULE dll, const char* name) {
  // GetProcAddress returns a generic function pointer. Going through void (*)() first keeps GCC
  // from warning about a cast between unrelated function types. A name that is not exported gives
  // a null pointer, which the casts preserve, so callers can compare the result with nullptr.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

class LinkTest : public WineSimTest {};

// One way of opening the link. The open and exchange calls are stored as std::function so that
// openers with different names and parameters fit one table.
struct OpenCase {
  std::string name;
  std::function<int16_t()> open;
  // Kept per case because success has two codes here: the two OpenCommPort functions give
  // TAVOR32_OK, InitCommDev gives TAVOR32_OK_ZERO.
  int16_t result;
  std::uint32_t baud;
  std::function<int16_t()> exchange;  // a command that the open function's device answers
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages;
// without it the parameter would show up as a dump of raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

// The fixture already brings in the GoogleTest base class, so only WithParamInterface is added;
// TestWithParam would bring in that base a second time.
class OpenSpeedTest : public LinkTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenSpeedTest, OpensComOneAtItsSpeed) {
  const OpenCase& c = GetParam();
  ASSERT_EQ(c.open(), c.result);
  // Checked before any command is sent, so the speed seen here comes from the open call and not
  // from the exchange.
  EXPECT_EQ(sim().Baud(), c.baud);
  EXPECT_EQ(c.exchange(), TAVOR32_OK);
  // MG_CLE returns without waiting for an answer, maybe before the
  // simulator has recorded its request.
  ASSERT_TRUE(sim().WaitForRequests(1, milliseconds(2000)));
  const auto requests = sim().Requests();
  // Exactly one request also shows that opening recorded none of its own. It has to be an ASSERT
  // because the next line indexes element 0.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].baud, c.baud);
}

// All three cases open COM1: InitCommDev counts from zero, so its index 0 matches port 1 of the
// others. The last argument builds the test name from the case name, which must therefore stay
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Openers, OpenSpeedTest,
    ::testing::Values(OpenCase{"Reader", [] { return AT88RF256_12_OpenCommPort(1); }, TAVOR32_OK, 2400,
                               [] { return AT88RF256_12_Beep(1); }},
                      OpenCase{"Magstripe", [] { return MG_OpenCommPort(1); }, TAVOR32_OK, 9600, [] { return MG_CLE(); }},
                      OpenCase{"InitCommDevIndexZero", [] { return InitCommDev(0); }, TAVOR32_OK_ZERO, 2400,
                               [] { return AT88RF256_12_Beep(1); }}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return info.param.name; });

TEST_F(LinkTest, PortsOutsideOneToFourAreOutOfRangeAndLeaveTheLinkAsItWas) {
  // The list holds the nearest values on both sides of 1 to 4 and the two ends of int16_t. PowerOn
  // then proves that a refused port did not open the link.
  for (const int16_t port : {int16_t{0}, int16_t{-1}, int16_t{5}, int16_t{32767}, int16_t{-32768}}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(AT88RF256_12_OpenCommPort(port), TAVOR32_ERR_RANGE);
    EXPECT_EQ(MG_OpenCommPort(port), TAVOR32_ERR_RANGE);
    EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_ERR_NOT_OPEN);
  }
  // Second half of the rule: with the link already open, a refused port must not close it, so
  // PowerOn now succeeds after each refusal.
  OpenReader();
  for (const int16_t port : {int16_t{0}, int16_t{5}}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(AT88RF256_12_OpenCommPort(port), TAVOR32_ERR_RANGE);
    EXPECT_EQ(AT88RF256_12_PowerOn(), TAVOR32_OK);
  }
}

TEST_F(LinkTest, AbsentPortsFailToOpenAndLaterExchangesReportNotOpen) {
  // Ports 3 and 4 pass the range check, so the error comes from the failed open: TAVOR32_ERR_OPEN,
  // not TAVOR32_ERR_RANGE.
  for (const int16_t port : {int16_t{3}, int16_t{4}}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(AT88RF256_12_OpenCommPort(port), TAVOR32_ERR_OPEN);
    EXPECT_EQ(MG_OpenCommPort(port), TAVOR32_ERR_OPEN);
    EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_NOT_OPEN);
  }
  // InitCommDev does not report the failure; the link stays closed. Index 4
  // is port 5, which is never opened.
  for (const uint8_t index : {uint8_t{2}, uint8_t{4}}) {
    // The cast makes the trace show a number; a uint8_t may be printed as a character.
    SCOPED_TRACE(static_cast<int>(index));
    EXPECT_EQ(InitCommDev(index), TAVOR32_OK_ZERO);
    EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_NOT_OPEN);
  }
  // None of the failed exchanges above may have reached the simulator.
  EXPECT_TRUE(sim().Requests().empty());
}

TEST_F(LinkTest, ClosingReleasesThePortForTheNextOpen) {
  OpenReader();
  EXPECT_EQ(AT88RF256_12_CloseCommPort(), TAVOR32_OK);
  // Closing a link that is already closed still succeeds.
  EXPECT_EQ(AT88RF256_12_CloseCommPort(), TAVOR32_OK);
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_NOT_OPEN);

  OpenMagstripe();
  EXPECT_EQ(MG_CloseCommPort(), TAVOR32_OK);
  EXPECT_EQ(MG_CLE(), TAVOR32_ERR_NOT_OPEN);

  OpenReader();
  // The link closes even though this argument is no index that was ever opened; the Beep that
  // follows confirms it.
  EXPECT_EQ(CloseCommDev(0xFFFFFFFFu), TAVOR32_OK_ZERO);
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_ERR_NOT_OPEN);

  OpenReader();
  EXPECT_EQ(AT88RF256_12_Beep(1), TAVOR32_OK);
}

// Every export through the import library with its declared signature, on a
// closed link. On 32-bit Windows a callee that removed the wrong number of
// argument bytes would corrupt the caller's stack here.
TEST_F(LinkTest, EveryExportAnswersOnAClosedLink) {
  uint8_t buffer[2049] = {};
  uint8_t byte = 0;
  uint8_t second = 0;
  // Most rows expect TAVOR32_ERR_NOT_OPEN. The rows with count 17 and mode 4 expect their own
  // errors, which shows that those arguments are checked before the link: TI0036_CalCRC16 with
  // count 10 gets as far as the closed link, with 17 it stops at the range check. The lambdas
  // capture the locals above by reference, so they must run within this test.
  const struct {
    const char* name;
    std::function<int16_t()> call;
    int16_t result;
  } cases[] = {
      {"AT88RF256_12_WritePage", [&] { return AT88RF256_12_WritePage(buffer, 1); }, TAVOR32_ERR_NOT_OPEN},
      {"AT88RF256_12_ReadPage", [&] { return AT88RF256_12_ReadPage(buffer, 1); }, TAVOR32_ERR_NOT_OPEN},
      {"AT88RF256_12_WriteData", [&] { return AT88RF256_12_WriteData(buffer, 0, 8); }, TAVOR32_ERR_NOT_OPEN},
      {"AT88RF256_12_ReadData", [&] { return AT88RF256_12_ReadData(buffer, 0, 8); }, TAVOR32_ERR_NOT_OPEN},
      {"AT88RF256_12_ReadRom", [&] { return AT88RF256_12_ReadRom(buffer); }, TAVOR32_ERR_NOT_OPEN},
      {"AT88RF256_12_WriteLockByte", [&] { return AT88RF256_12_WriteLockByte(0x12); }, TAVOR32_ERR_NOT_OPEN},
      {"AT88RF256_12_WriteConfigurationBits", [&] { return AT88RF256_12_WriteConfigurationBits(buffer); },
       TAVOR32_ERR_NOT_OPEN},
      {"AT88RF256_12_WritePassword", [&] { return AT88RF256_12_WritePassword(buffer); }, TAVOR32_ERR_NOT_OPEN},
      {"AT88RF256_12_DisableChip", [&] { return AT88RF256_12_DisableChip(); }, TAVOR32_ERR_NOT_OPEN},
      {"AT88RF256_12_CheckPassword", [&] { return AT88RF256_12_CheckPassword(buffer); }, TAVOR32_ERR_NOT_OPEN},
      {"AT88RF256_12_ReadDataCard", [&] { return AT88RF256_12_ReadDataCard(buffer); }, TAVOR32_ERR_NOT_OPEN},
      {"TI0036_Write", [&] { return TI0036_Write(buffer, &byte); }, TAVOR32_ERR_NOT_OPEN},
      {"TI0036_Read", [&] { return TI0036_Read(buffer, &byte); }, TAVOR32_ERR_NOT_OPEN},
      {"TI0036_CalCRC16", [&] { return TI0036_CalCRC16(buffer, 10, &byte, &second); }, TAVOR32_ERR_NOT_OPEN},
      {"TI0036_CalCRC16 count 17", [&] { return TI0036_CalCRC16(buffer, 17, &byte, &second); }, TAVOR32_ERR_RANGE},
      {"TI0034_ReadRom", [&] { return TI0034_ReadRom(buffer, 2); }, TAVOR32_ERR_NOT_OPEN},
      {"EM4100_ReadRom", [&] { return EM4100_ReadRom(buffer); }, TAVOR32_ERR_NOT_OPEN},
      {"Command57 read", [&] { return Command57(1, 2, 3, 4, 3, 7, buffer); }, TAVOR32_ERR_NOT_OPEN},
      {"Command57 mode 4", [&] { return Command57(1, 2, 3, 4, 4, 0, buffer); }, TAVOR32_ERR_MODE},
      {"AT88RF256_12_Beep", [&] { return AT88RF256_12_Beep(5); }, TAVOR32_ERR_NOT_OPEN},
      {"AT88RF256_12_PowerOn", [&] { return AT88RF256_12_PowerOn(); }, TAVOR32_ERR_NOT_OPEN},
      {"AT88RF256_12_PowerOff", [&] { return AT88RF256_12_PowerOff(); }, TAVOR32_ERR_NOT_OPEN},
      {"eeWriteByte", [&] { return eeWriteByte(0x00, 0x10, buffer); }, TAVOR32_ERR_NOT_OPEN},
      {"eeReadByte", [&] { return eeReadByte(0x00, 0x10, &byte); }, TAVOR32_ERR_NOT_OPEN},
      {"GetRfRwVersion_1", [&] { return GetRfRwVersion_1(buffer); }, TAVOR32_ERR_NOT_OPEN},
      {"MG_CLE", [&] { return MG_CLE(); }, TAVOR32_ERR_NOT_OPEN},
      {"MG_CardRead", [&] { return MG_CardRead(buffer, &byte); }, TAVOR32_ERR_NOT_OPEN},
      {"MG_CardWrite", [&] { return MG_CardWrite(buffer, 3); }, TAVOR32_ERR_NOT_OPEN},
      {"CloseCommDev", [&] { return CloseCommDev(7); }, TAVOR32_OK_ZERO},
      {"AT88RF256_12_CloseCommPort", [&] { return AT88RF256_12_CloseCommPort(); }, TAVOR32_OK},
      {"MG_CloseCommPort", [&] { return MG_CloseCommPort(); }, TAVOR32_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
  }
  // The version text has 26 characters, and the terminating zero makes 27. This call succeeds
  // without an open link.
  char text[27] = {};
  EXPECT_EQ(GetRfDllVersion_0(text), TAVOR32_OK);
  EXPECT_STREQ(text, "V1.01 5/5/2002 (Tavor.dll)");
}

// What a program in another language does: load the DLL by name and look the
// functions up by their plain names, then call them with the standard
// calling convention.
TEST(DllTest, LoadsByNameAndExportsPlainStdcallNames) {
  const HMODULE dll = LoadLibraryA("tavor32.dll");
  ASSERT_NE(dll, nullptr);
  using VersionFunction = int16_t(TAVOR32_CALL*)(char*);
  using OpenFunction = int16_t(TAVOR32_CALL*)(int16_t);
  using CloseFunction = int16_t(TAVOR32_CALL*)(void);

  // The pointer types must carry TAVOR32_CALL, because a call through the wrong convention would
  // unbalance the stack on 32-bit Windows.
  const auto version = Lookup<VersionFunction>(dll, "GetRfDllVersion_0");
  const auto open = Lookup<OpenFunction>(dll, "AT88RF256_12_OpenCommPort");
  const auto close = Lookup<CloseFunction>(dll, "AT88RF256_12_CloseCommPort");
  const auto mg_close = Lookup<CloseFunction>(dll, "MG_CloseCommPort");
  ASSERT_NE(version, nullptr);
  ASSERT_NE(open, nullptr);
  ASSERT_NE(close, nullptr);
  // close is known to be non-null by now, so equality also proves that the second name was found.
  EXPECT_EQ(mg_close, close) << "MG_CloseCommPort is the same function under a second name";
  // 32-bit stdcall decoration adds a leading underscore and the argument size, here @4 for one
  // pointer. Neither the full form nor the one without the underscore may be exported.
  EXPECT_EQ(GetProcAddress(dll, "_GetRfDllVersion_0@4"), nullptr);
  EXPECT_EQ(GetProcAddress(dll, "GetRfDllVersion_0@4"), nullptr);

  char text[27] = {};
  EXPECT_EQ(version(text), TAVOR32_OK);
  EXPECT_STREQ(text, "V1.01 5/5/2002 (Tavor.dll)");
  // Port 0 is refused by the range check, so the call through the pointer is exercised without
  // needing a port.
  EXPECT_EQ(open(0), TAVOR32_ERR_RANGE);
  EXPECT_EQ(close(), TAVOR32_OK);
  // Balances LoadLibraryA; the looked-up pointers must not be used after this.
  FreeLibrary(dll);
}

}  // namespace
}  // namespace tavor32::wine
