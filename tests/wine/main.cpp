// SPDX-License-Identifier: Apache-2.0
// Entry point of the Windows suite: Winsock for the simulator's control
// connection, and plain "\n" line ends on stdout so that CTest reads the test
// list as it reads it from a Linux program.
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  WSADATA winsock{};
  if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
    std::fputs("cannot start Winsock\n", stderr);
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  WSACleanup();
  return result;
}
