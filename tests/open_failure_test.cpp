// SPDX-License-Identifier: Apache-2.0
// Why an open failed, as tavor32_last_open_failure tells it: one row per
// cause a user meets (a missing path, a device the user may not open, one
// held by another program, something that is no serial device, names that
// name nothing, refused, silent and refusing servers), each with the reason,
// the system's error and the words the text must carry. The open and the
// question run on a thread of their own, as the record is the thread's; the
// permission rows run that thread as another user (its own credentials
// changed, the rest of the process left as it is).
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ser2net.h"
#include "sim_fixture.h"
#include "tavor32.h"

namespace {

constexpr std::int32_t kAnyError = -1;
constexpr uid_t kOtherUser = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;

// What one open left behind on its thread.
struct Seen {
  std::int16_t result = 0;
  std::int32_t reason = -1;
  std::int32_t os_error = -1;
  std::string text;
  bool ran = true;  // false: the thread could not become the other user
};

// The calling thread becomes the other user, alone: the raw system calls
// change this thread's credentials only (glibc's wrappers would change every
// thread's). Saved ids stay root's, so it can come back.
class OtherUser {
 public:
  OtherUser() {
    groups_.resize(64);
    const int count = getgroups(static_cast<int>(groups_.size()), groups_.data());
    groups_.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
    became_ = syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setresgid, -1, kOtherGroup, -1) == 0 &&
              syscall(SYS_setresuid, -1, kOtherUser, -1) == 0 && geteuid() == kOtherUser;
  }
  ~OtherUser() {
    syscall(SYS_setresuid, -1, 0, -1);
    syscall(SYS_setresgid, -1, 0, -1);
    syscall(SYS_setgroups, groups_.size(), groups_.data());
  }
  bool Became() const { return became_; }

 private:
  std::vector<gid_t> groups_;
  bool became_ = false;
};

Seen OpenOnAThreadOfItsOwn(const std::string& name, bool as_other_user) {
  Seen seen;
  std::thread([&] {
    std::unique_ptr<OtherUser> other;
    if (as_other_user) {
      other = std::make_unique<OtherUser>();
      if (!other->Became()) {
        seen.ran = false;
        return;
      }
    }
    tavor32_reader* reader = nullptr;
    seen.result = tavor32_open(name.c_str(), 2400, &reader);
    tavor32_close(reader);
    char text[TAVOR32_OPEN_FAILURE_TEXT_BYTES];
    seen.reason = tavor32_last_open_failure(text, sizeof text, &seen.os_error);
    seen.text = text;
  }).join();
  return seen;
}

// A TCP server on 127.0.0.1 of the test's own.
class Server {
 public:
  enum class Kind {
    kNone,          // nothing listens: the port was free a moment ago
    kSilent,        // takes connections (the kernel does), never says a word
    kClosesAtOnce,  // says it is busy and closes
    // agrees the Telnet options, then says it is busy and closes, as ser2net
    // does for a second client
    kAgreesThenCloses,
  };
  explicit Server(Kind kind) {
    listener_ = tavor32::test::ListenOnLoopback(&port_);
    if (kind == Kind::kNone) {
      close(listener_);
      listener_ = -1;
    } else if (kind != Kind::kSilent) {
      thread_ = std::thread([this, kind] {
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        // IAC WILL/DO SUPPRESS-GO-AHEAD, IAC WILL/DO BINARY, IAC DO COM-PORT.
        const std::uint8_t agree[] = {255, 251, 3, 255, 253, 3, 255, 251, 0, 255, 253, 0, 255, 253, 44};
        if (kind == Kind::kAgreesThenCloses) {
          [[maybe_unused]] const ssize_t sent = send(connection, agree, sizeof agree, MSG_NOSIGNAL);
        }
        const char busy[] = "Port already in use\r\n";
        [[maybe_unused]] const ssize_t sent = send(connection, busy, sizeof busy - 1, MSG_NOSIGNAL);
        // Closed the way a server that says why closes: its words go out
        // ahead of the end of its stream, and what the client sent meanwhile
        // is taken in until the client leaves. A close with the client's bytes
        // unread would reset the connection, and a reset may throw away words
        // not yet sent (on a busy machine it did).
        shutdown(connection, SHUT_WR);
        pollfd readable{connection, POLLIN, 0};
        char ignored[256];
        while (poll(&readable, 1, 10000) > 0 && recv(connection, ignored, sizeof ignored, 0) > 0) {
        }
        close(connection);
      });
    }
  }
  ~Server() {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string GroupName(gid_t gid) {
  const group* found = getgrgid(gid);
  return found != nullptr ? found->gr_name : std::to_string(gid);
}

class OpenFailureTest : public SimFixture {
 public:
  void SetUp() override {
    SimFixture::SetUp();
    std::string pattern = ::testing::TempDir() + "tavor32_open_failure_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override {
    tavor32_close(holder);
    std::filesystem::remove_all(folder);
    SimFixture::TearDown();
  }

  // What a row sets up and the tear-down removes (the rows reach them).
  std::string folder;
  tavor32_reader* holder = nullptr;
  std::unique_ptr<Server> server;
};

struct Row {
  const char* name;
  // Prepares the case and gives the port to open.
  std::function<std::string(OpenFailureTest&)> prepare;
  bool as_other_user;
  std::int32_t reason;
  std::int32_t os_error;  // kAnyError: whatever the system says, but not 0
  // Pieces of the text; "$PORT" stands for the port opened.
  std::vector<std::string> words;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The simulator's pseudo-terminal.
std::string SimulatorPty() { return std::getenv("TAVOR32_COM1"); }

std::string ServerUrl(OpenFailureTest& test, const char* scheme, Server::Kind kind) {
  test.server = std::make_unique<Server>(kind);
  return std::string(scheme) + "127.0.0.1:" + std::to_string(test.server->Port());
}

const Row kRows[] = {
    {"MissingPath", [](OpenFailureTest&) { return std::string("/nonexistent/tavor32/reader"); }, false,
     TAVOR32_OPEN_MISSING, ENOENT, {"$PORT does not exist", "is the reader (or its USB adapter) plugged in?"}},
    {"PermissionRefusedToAnotherUser",
     [](OpenFailureTest&) {
       const std::string pty = SimulatorPty();
       chmod(pty.c_str(), 0660);
       return pty;
     },
     true, TAVOR32_OPEN_PERMISSION, EACCES, {"no permission to open $PORT (group '$GROUP')", "usermod -aG $GROUP"}},
    {"HeldByAnotherReader",
     [](OpenFailureTest& test) {
       const std::string pty = SimulatorPty();
       tavor32_open(pty.c_str(), 2400, &test.holder);
       return pty;
     },
     false, TAVOR32_OPEN_HELD, EWOULDBLOCK, {"$PORT is held by another program"}},
    {"HeldExclusivelyAsAnotherUserSeesIt",
     [](OpenFailureTest& test) {
       const std::string pty = SimulatorPty();
       chmod(pty.c_str(), 0666);
       tavor32_open(pty.c_str(), 2400, &test.holder);
       return pty;
     },
     true, TAVOR32_OPEN_HELD, EBUSY, {"$PORT is held by another program"}},
    {"RegularFileIsNoSerialDevice",
     [](OpenFailureTest& test) {
       const std::string file = test.folder + "/file";
       std::ofstream(file) << "x";
       return file;
     },
     false, TAVOR32_OPEN_NOT_SERIAL, ENOTTY, {"$PORT is not a serial device"}},
    {"FifoIsNoSerialDevice",
     [](OpenFailureTest& test) {
       const std::string fifo = test.folder + "/fifo";
       mkfifo(fifo.c_str(), 0600);
       return fifo;
     },
     false, TAVOR32_OPEN_NOT_SERIAL, ENOTTY, {"$PORT is not a serial device"}},
    {"DevNullIsNoSerialDevice", [](OpenFailureTest&) { return std::string("/dev/null"); }, false,
     TAVOR32_OPEN_NOT_SERIAL, ENOTTY, {"/dev/null is not a serial device"}},
    {"EmptyPortVariable",
     [](OpenFailureTest&) {
       setenv("TAVOR32_COM2", "", 1);
       return std::string("COM2");
     },
     false, TAVOR32_OPEN_NAME, 0, {"TAVOR32_COM2 is set but empty"}},
    {"NameOfNoPort", [](OpenFailureTest&) { return std::string("COM9"); }, false, TAVOR32_OPEN_NAME, 0,
     {"'COM9' names no port", "rfc2217://HOST:PORT"}},
    {"MalformedNetworkPort", [](OpenFailureTest&) { return std::string("rfc2217://127.0.0.1"); }, false,
     TAVOR32_OPEN_NAME, 0, {"'rfc2217://127.0.0.1' is not rfc2217://HOST:PORT or socket://HOST:PORT"}},
    {"ServerThatRefuses",
     [](OpenFailureTest& test) { return ServerUrl(test, "socket://", Server::Kind::kNone); }, false,
     TAVOR32_OPEN_NO_CONNECTION, ECONNREFUSED, {"nothing listens on 127.0.0.1 port $TCP", "refused"}},
    {"SilentServer",
     [](OpenFailureTest& test) { return ServerUrl(test, "rfc2217://", Server::Kind::kSilent); }, false,
     TAVOR32_OPEN_NO_ANSWER, 0, {"127.0.0.1 port $TCP", "did not agree the Telnet COM-PORT option", "within 3 s"}},
    {"RawServerThatClosesAtOnce",
     [](OpenFailureTest& test) { return ServerUrl(test, "socket://", Server::Kind::kClosesAtOnce); }, false,
     TAVOR32_OPEN_SERVER_CLOSED, 0, {"the server closed the connection at once, saying \"Port already in use\""}},
    {"TelnetServerThatClosesAtOnce",
     [](OpenFailureTest& test) { return ServerUrl(test, "rfc2217://", Server::Kind::kClosesAtOnce); }, false,
     TAVOR32_OPEN_SERVER_CLOSED, 0, {"the server closed the connection at once, saying \"Port already in use\""}},
    {"TelnetServerThatAgreesTheOptionsThenCloses",
     [](OpenFailureTest& test) { return ServerUrl(test, "rfc2217://", Server::Kind::kAgreesThenCloses); }, false,
     TAVOR32_OPEN_SERVER_CLOSED, 0, {"the server closed the connection at once, saying \"Port already in use\""}},
};

class OpenFailureRowTest : public OpenFailureTest, public ::testing::WithParamInterface<Row> {};

TEST_P(OpenFailureRowTest, SaysWhy) {
  const Row& row = GetParam();
  const std::string port = row.prepare(*this);
  const Seen seen = OpenOnAThreadOfItsOwn(port, row.as_other_user);
  if (!seen.ran) GTEST_SKIP() << "this process cannot run a thread as user " << kOtherUser << " (no CAP_SETUID)";
  EXPECT_EQ(seen.result, TAVOR32_ERR_OPEN);
  EXPECT_EQ(seen.reason, row.reason) << seen.text;
  if (row.os_error == kAnyError) {
    EXPECT_NE(seen.os_error, 0) << seen.text;
  } else {
    EXPECT_EQ(seen.os_error, row.os_error) << seen.text;
  }
  struct stat info{};
  const std::string group = stat(port.c_str(), &info) == 0 ? GroupName(info.st_gid) : "";
  const std::string tcp = server ? std::to_string(server->Port()) : "";
  for (const std::string& word : row.words) {
    const std::string wanted = Replace(Replace(Replace(word, "$PORT", port), "$GROUP", group), "$TCP", tcp);
    EXPECT_NE(seen.text.find(wanted), std::string::npos) << "wanted \"" << wanted << "\" in: " << seen.text;
  }
  EXPECT_EQ(seen.text.find('\n'), std::string::npos) << seen.text;
}

INSTANTIATE_TEST_SUITE_P(Causes, OpenFailureRowTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Each thread has its own last failure; a success leaves it as it was, and
// the legacy open and the probe keep theirs there too.
TEST_F(OpenFailureTest, EachThreadKeepsItsOwnLastFailure) {
  tavor32_reader* reader = nullptr;
  ASSERT_EQ(tavor32_open("/nonexistent/tavor32/mine", 2400, &reader), TAVOR32_ERR_OPEN);
  std::int32_t other_reason = -1;
  char other_text[8] = "unset";
  std::thread([&] { other_reason = tavor32_last_open_failure(other_text, sizeof other_text, nullptr); }).join();
  EXPECT_EQ(other_reason, TAVOR32_OPEN_NONE);
  EXPECT_STREQ(other_text, "");

  ASSERT_EQ(tavor32_open("COM1", 2400, &reader), TAVOR32_OK);
  tavor32_close(reader);
  char text[TAVOR32_OPEN_FAILURE_TEXT_BYTES];
  EXPECT_EQ(tavor32_last_open_failure(text, sizeof text, nullptr), TAVOR32_OPEN_MISSING);
  EXPECT_NE(std::string(text).find("/nonexistent/tavor32/mine"), std::string::npos) << text;

  // Port 2 leads to a path that cannot exist (the fixture's).
  EXPECT_EQ(AT88RF256_12_OpenCommPort(2), TAVOR32_ERR_OPEN);
  EXPECT_EQ(tavor32_last_open_failure(text, sizeof text, nullptr), TAVOR32_OPEN_MISSING);
  EXPECT_NE(std::string(text).find("/nonexistent/tavor32/COM2 does not exist"), std::string::npos) << text;

  std::uint8_t version[5];
  EXPECT_EQ(tavor32_probe("COM1", version), TAVOR32_ERR_OPEN);
  EXPECT_EQ(tavor32_last_open_failure(text, sizeof text, nullptr), TAVOR32_OPEN_NAME);
  EXPECT_NE(std::string(text).find("'COM1' is not probed"), std::string::npos) << text;
}

// A short buffer gets the text's beginning, cut at a character boundary and
// ended; none at all gets the reason and the error alone.
TEST_F(OpenFailureTest, AShortBufferGetsTheBeginningOfTheText) {
  const std::string dir = folder + "/\xC3\xA9t\xC3\xA9";  // "été": two-byte characters
  tavor32_reader* reader = nullptr;
  ASSERT_EQ(tavor32_open((dir + "/reader").c_str(), 2400, &reader), TAVOR32_ERR_OPEN);
  char whole[TAVOR32_OPEN_FAILURE_TEXT_BYTES];
  tavor32_last_open_failure(whole, sizeof whole, nullptr);
  // Room for the folder, the first byte of 'é' and the zero: the 'é' goes.
  const std::size_t room = folder.size() + 3;
  std::vector<char> cut(room, 'x');
  std::int32_t error = -1;
  EXPECT_EQ(tavor32_last_open_failure(cut.data(), cut.size(), &error), TAVOR32_OPEN_MISSING);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(std::string(cut.data()), folder + "/") << whole;
  EXPECT_EQ(tavor32_last_open_failure(nullptr, 0, nullptr), TAVOR32_OPEN_MISSING);
}

}  // namespace
