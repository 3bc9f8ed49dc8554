// SPDX-License-Identifier: Apache-2.0
// What a step of an exchange came to, the same through either face. The
// link, the frames and the commands hand outcomes up; only faces.h turns one
// into a result code of the face the call came through. Two outcomes read
// differently there: a refusal by the reader (whose status byte an outcome
// keeps) and a vanished device.
#pragma once

#include <cstdint>

namespace tavor32 {

class Outcome {
 public:
  enum class Code : std::uint8_t {
    kOk,
    kNoAnswer,     // the magnetic-stripe module sent nothing within its wait
    kNoReply,      // no reply began within its wait, or the wait failed
    kExhausted,    // every attempt failed; no end mark in the magnetic data
    kWrongType,    // a transponder's type byte is not 'R'
    kMismatch,     // an answer differs from what was written
    kNotOpen,      // the port is not open
    kOutOfRange,   // an argument out of range
    kBadMode,      // the block command's mode is neither 2 nor 3
    kOpenFailed,   // the port could not be opened or set up
    kCommFailure,  // a transfer failed, a byte did not come, a frame is wrong
    kCancelled,    // the call was cancelled
    kRefused,      // the reader answered with a status byte other than 1
    kGone,         // the device went away
    kReentered,    // a call from inside a callback of its reader's own call
  };

  static const Outcome kOk;
  static const Outcome kNoAnswer;
  static const Outcome kNoReply;
  static const Outcome kExhausted;
  static const Outcome kWrongType;
  static const Outcome kMismatch;
  static const Outcome kNotOpen;
  static const Outcome kOutOfRange;
  static const Outcome kBadMode;
  static const Outcome kOpenFailed;
  static const Outcome kCommFailure;
  static const Outcome kCancelled;
  static const Outcome kGone;
  static const Outcome kReentered;

  // The reader refused the command with status byte `status`.
  static constexpr Outcome Refused(std::uint8_t status) { return Outcome(Code::kRefused, status); }

  constexpr explicit Outcome(Code code, std::uint8_t status = 0) : code_(code), status_(status) {}

  constexpr Code Kind() const { return code_; }
  // Of a refusal: the reader's status byte.
  constexpr std::uint8_t Status() const { return status_; }
  constexpr bool Ok() const { return code_ == Code::kOk; }

  // Two outcomes are the same when the same thing happened; a refusal's
  // status byte is not compared.
  friend constexpr bool operator==(Outcome a, Outcome b) { return a.code_ == b.code_; }

 private:
  Code code_;
  std::uint8_t status_;
};

inline constexpr Outcome Outcome::kOk{Code::kOk};
inline constexpr Outcome Outcome::kNoAnswer{Code::kNoAnswer};
inline constexpr Outcome Outcome::kNoReply{Code::kNoReply};
inline constexpr Outcome Outcome::kExhausted{Code::kExhausted};
inline constexpr Outcome Outcome::kWrongType{Code::kWrongType};
inline constexpr Outcome Outcome::kMismatch{Code::kMismatch};
inline constexpr Outcome Outcome::kNotOpen{Code::kNotOpen};
inline constexpr Outcome Outcome::kOutOfRange{Code::kOutOfRange};
inline constexpr Outcome Outcome::kBadMode{Code::kBadMode};
inline constexpr Outcome Outcome::kOpenFailed{Code::kOpenFailed};
inline constexpr Outcome Outcome::kCommFailure{Code::kCommFailure};
inline constexpr Outcome Outcome::kCancelled{Code::kCancelled};
inline constexpr Outcome Outcome::kGone{Code::kGone};
inline constexpr Outcome Outcome::kReentered{Code::kReentered};

}  // namespace tavor32
