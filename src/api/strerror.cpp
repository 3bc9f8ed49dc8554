// SPDX-License-Identifier: Apache-2.0
// The text of every result code.
#include <cstdint>

#include "tavor32.h"

namespace {

// One row of the table: a result code and the text returned for it.
struct ResultText {
  std::int16_t result;
  const char* text;
};

// Success has two rows because 0 is a result of its own: the legacy face returns -(s & 0x7F) for a
// reader status s other than 1, which gives 0 for both 0x00 and 0x80.
constexpr ResultText kResultTexts[] = {
    {TAVOR32_OK, "success"},
    {TAVOR32_OK_ZERO, "success (0): the reader status byte was 0x00 or 0x80, or a block command succeeded"},
    {TAVOR32_ERR_NO_ANSWER, "the magnetic-stripe module sent no answer within 5 s"},
    {TAVOR32_ERR_NO_REPLY, "the reader did not reply within 1 s"},
    {TAVOR32_ERR_EXHAUSTED, "every attempt failed, or no end mark came in the magnetic data"},
    {TAVOR32_ERR_TYPE, "the transponder's type byte is not 'R'"},
    {TAVOR32_ERR_MISMATCH, "the answer does not match what was written"},
    {TAVOR32_ERR_NOT_OPEN, "the port is not open"},
    {TAVOR32_ERR_RANGE, "an argument is out of range"},
    {TAVOR32_ERR_MODE, "the block command's mode is neither 2 nor 3"},
    {TAVOR32_ERR_OPEN, "the port could not be opened or configured"},
    {TAVOR32_ERR_COMM, "communication with the reader failed"},
    {TAVOR32_ERR_CANCELLED, "the call was cancelled"},
    {TAVOR32_ERR_REFUSED, "the reader refused the command"},
    {TAVOR32_ERR_GONE, "the device is gone"},
    {TAVOR32_ERR_REENTERED,
     "refused: a call on a reader from inside one of its own callbacks would wait for the call it came from"},
};

}  // namespace

extern "C" {

// Searches the table from the top. The text is a string literal, so it stays valid after the call
// and the caller must not free it.
const char* TAVOR32_CALL tavor32_strerror(int16_t result) {
  for (const ResultText& entry : kResultTexts) {
    if (entry.result == result) return entry.text;
  }
  // Legacy refusals are computed from the status byte, not picked from the table, so some have no
  // row. They still get a text, not nullptr.
  return "unknown result";
}

}  // extern "C"
