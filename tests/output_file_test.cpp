// SPDX-License-Identifier: Apache-2.0
// Writing a result where the user says, in every kind of place: the tools'
// OutputFile on its own, then tavor image -o and tavor-sim --state as a user
// runs them.
#ifdef TAVOR_TOOL

#include "output_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "tool_process.h"

namespace {

using namespace tool_process;
using tavor::tools::OutputFile;
namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A directory of its own per test, removed with everything left in it.
class Scratch {
 public:
  Scratch() {
    std::string pattern = ::testing::TempDir() + "tavor32-output-XXXXXX";
    dir_ = mkdtemp(pattern.data());
  }
  ~Scratch() { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Every name in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string dir_;
};

// A character device like /dev/null made in the scratch directory (root only),
// so that a write that replaces it harms nothing of the machine's.
bool MakeNullDevice(const std::string& path) {
  return getuid() == 0 && mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

// Reads a FIFO to its end on another thread.
std::future<std::string> ReadFifo(const std::string& path) {
  auto opened = std::make_shared<std::promise<void>>();
  auto ready = opened->get_future();
  auto reader = std::async(std::launch::async, [path, opened] {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    opened->set_value();
    if (fd < 0) return std::string("(could not open)");
    fcntl(fd, F_SETFL, 0);
    std::string got;
    char buffer[4096];
    // Until a writer has come and gone; a short pause between tries while none has come yet.
    bool seen_writer = false;
    for (int tries = 0; tries < 3000; ++tries) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        got.append(buffer, std::size_t(n));
        seen_writer = true;
      } else if (n == 0 && seen_writer) {
        break;
      } else if (n == 0) {
        usleep(10000);
      }
    }
    close(fd);
    return got;
  });
  ready.wait();
  return reader;
}

const std::vector<std::uint8_t> kBytes{'n', 'e', 'w', '\n'};

TEST(OutputFileTest, MissingPathGetsTheBytesAndNoTemporaryFileStays) {
  Scratch scratch;
  const std::string path = scratch.Path("out.bin");
  {
    OutputFile file(path, 0600, OutputFile::Streams::kDevicesAndPipes);
    ASSERT_EQ(file.Error(), "");
    EXPECT_FALSE(file.IsStream());
    ASSERT_TRUE(file.Commit(kBytes));
  }
  EXPECT_EQ(Read(path), "new\n");
  EXPECT_EQ(scratch.Names(), std::vector<std::string>{"out.bin"});
  struct stat info{};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(OutputFileTest, RegularFileIsReplacedOnlyByACommit) {
  Scratch scratch;
  const std::string path = scratch.Path("out.bin");
  std::ofstream(path) << "old";
  { OutputFile abandoned(path, 0644, OutputFile::Streams::kDevicesAndPipes); }
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(scratch.Names(), std::vector<std::string>{"out.bin"});
  {
    OutputFile file(path, 0644, OutputFile::Streams::kDevicesAndPipes);
    ASSERT_TRUE(file.Commit(kBytes));
  }
  EXPECT_EQ(Read(path), "new\n");
}

// A file that is replaced keeps its mode: a private file stays private.
TEST(OutputFileTest, ReplacedFileKeepsItsMode) {
  Scratch scratch;
  const std::string path = scratch.Path("private.bin");
  std::ofstream(path) << "old";
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  {
    OutputFile file(path, 0644, OutputFile::Streams::kDevicesAndPipes);
    ASSERT_TRUE(file.Commit(kBytes));
  }
  struct stat info{};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(path), "new\n");
}

// A symlink to a regular file is replaced itself: the file it pointed at is
// not written through it.
TEST(OutputFileTest, SymlinkToAFileIsReplacedNotWrittenThrough) {
  Scratch scratch;
  const std::string target = scratch.Path("target");
  std::ofstream(target) << "keep";
  const std::string path = scratch.Path("link");
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  {
    OutputFile file(path, 0644, OutputFile::Streams::kDevicesAndPipes);
    ASSERT_EQ(file.Error(), "");
    ASSERT_TRUE(file.Commit(kBytes));
  }
  EXPECT_EQ(Read(target), "keep");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(Read(path), "new\n");
}

// Someone who can write the directory plants a symlink where the temporary
// file will be: it is not followed, and its target keeps its bytes.
TEST(OutputFileTest, SymlinkPlantedAtTheTemporaryPathIsNotFollowed) {
  Scratch scratch;
  const std::string target = scratch.Path("precious");
  std::ofstream(target) << "keep";
  const std::string path = scratch.Path("out.bin");
  ASSERT_EQ(symlink(target.c_str(), (path + ".part" + std::to_string(getpid())).c_str()), 0);
  OutputFile file(path, 0644, OutputFile::Streams::kDevicesAndPipes);
  EXPECT_NE(file.Error(), "");
  EXPECT_FALSE(file.Commit(kBytes));
  EXPECT_EQ(Read(target), "keep");
  EXPECT_FALSE(fs::exists(path));
}

TEST(OutputFileTest, DirectorySocketAndBlockDeviceAreRefusedAtOnce) {
  Scratch scratch;
  const std::string socket_path = scratch.Path("socket");
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Case {
    std::string path;
    const char* kind;
  };
  std::vector<Case> cases{{scratch.Path(""), "a directory"}, {socket_path, "a socket"}};
  const std::string block = scratch.Path("block");
  if (getuid() == 0 && mknod(block.c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0) {
    cases.push_back({block, "a block device"});
  }
  for (const Case& c : cases) {
    OutputFile file(c.path, 0644, OutputFile::Streams::kDevicesAndPipes);
    EXPECT_NE(file.Error().find(std::string("it is ") + c.kind), std::string::npos) << file.Error();
    EXPECT_FALSE(file.Commit(kBytes));
  }
  close(fd);
  EXPECT_TRUE(fs::is_socket(socket_path));
}

TEST(OutputFileTest, FifoIsWrittenDirectlyWhenSomeoneReadsItAndRefusedWhenNot) {
  Scratch scratch;
  const std::string fifo = scratch.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    OutputFile unread(fifo, 0644, OutputFile::Streams::kDevicesAndPipes);
    EXPECT_NE(unread.Error().find("no program reads the FIFO"), std::string::npos) << unread.Error();
  }
  {
    OutputFile devices_only(fifo, 0644, OutputFile::Streams::kDevices);
    EXPECT_NE(devices_only.Error().find("it is a FIFO"), std::string::npos) << devices_only.Error();
  }
  auto got = ReadFifo(fifo);
  {
    OutputFile file(fifo, 0644, OutputFile::Streams::kDevicesAndPipes);
    ASSERT_EQ(file.Error(), "");
    EXPECT_TRUE(file.IsStream());
    EXPECT_TRUE(file.Commit(kBytes));
  }
  EXPECT_EQ(got.get(), "new\n");
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(OutputFileTest, CharacterDeviceIsWrittenDirectlyAndStaysADevice) {
  Scratch scratch;
  const std::string device = scratch.Path("null");
  if (!MakeNullDevice(device)) GTEST_SKIP() << "making a device node needs root";
  OutputFile file(device, 0644, OutputFile::Streams::kDevices);
  ASSERT_EQ(file.Error(), "");
  EXPECT_TRUE(file.Commit(kBytes));
  EXPECT_TRUE(fs::is_character_file(device));
  EXPECT_EQ(scratch.Names(), std::vector<std::string>{"null"});
}

// A link planted where the output goes must not send it to a device or a
// FIFO: only one named directly is written directly.
TEST(OutputFileTest, SymlinkToADeviceOrAFifoIsRefused) {
  Scratch scratch;
  const std::string fifo = scratch.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& target : {fifo, std::string("/dev/null")}) {
    const std::string link = scratch.Path("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    for (const auto streams : {OutputFile::Streams::kDevices, OutputFile::Streams::kDevicesAndPipes}) {
      OutputFile file(link, 0644, streams);
      EXPECT_NE(file.Error().find("it is a symbolic link to"), std::string::npos) << target << ": " << file.Error();
      EXPECT_FALSE(file.Commit(kBytes));
    }
    EXPECT_TRUE(fs::is_symlink(link));
    fs::remove(link);
  }
}

// ---------------------------------------------------------------------------
// tavor image -o
// ---------------------------------------------------------------------------

class ImageOutputTest : public UnpacedSimFixture {
 protected:
  void SetUp() override {
    UnpacedSimFixture::SetUp();
    image_.resize(2048);
    for (std::size_t i = 0; i < image_.size(); ++i) image_[i] = std::uint8_t(i * 7);
    sim().Edit([&](tavor32::sim::DeviceState& state) { state.card_image = image_; });
  }
  Outcome Image(const std::string& path) { return RunProgram({TAVOR_TOOL, "--device", sim().Path(), "image", "-o", path}); }
  std::string ImageText() const { return std::string(image_.begin(), image_.end()); }
  std::vector<std::uint8_t> image_;
  Scratch scratch_;
};

TEST_F(ImageOutputTest, ADirectoryIsRefusedBeforeTheReadStarts) {
  const Outcome run = Image(scratch_.Path(""));
  EXPECT_EQ(run.code, 6) << run.err;
  EXPECT_NE(run.err.find("it is a directory"), std::string::npos) << run.err;
  EXPECT_TRUE(sim().ReceivedBytes().empty());
  EXPECT_TRUE(scratch_.Names().empty());
}

TEST_F(ImageOutputTest, AFifoGetsTheImageAndStaysAFifo) {
  const std::string fifo = scratch_.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto got = ReadFifo(fifo);
  const Outcome run = Image(fifo);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(got.get(), ImageText());
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(ImageOutputTest, DashIsStandardOutputWithTheReportOnStandardError) {
  const Outcome run = Image("-");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, ImageText());
  EXPECT_NE(run.err.find("wrote the 2048-byte card image"), std::string::npos) << run.err;
}

// A path that leads to the tool's own standard output (here a link of the
// test's own to /proc/self/fd/1, as /dev/stdout is) is written through it:
// the link stays, and the redirected output gets the image.
TEST_F(ImageOutputTest, ALinkToStandardOutputWritesThroughIt) {
  const std::string link = scratch_.Path("stdout");
  ASSERT_EQ(symlink("/proc/self/fd/1", link.c_str()), 0);
  const std::string out = scratch_.Path("out.bin");
  const Outcome run = RunProgram({"/bin/sh", "-c",
                                  Quoted(TAVOR_TOOL) + " --device " + Quoted(sim().Path()) + " image -o " +
                                      Quoted(link) + " > " + Quoted(out)});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(out), ImageText());
  EXPECT_NE(run.err.find("wrote the 2048-byte card image"), std::string::npos) << run.err;
  EXPECT_EQ(scratch_.Names(), (std::vector<std::string>{"out.bin", "stdout"}));
}

// A FIFO behind a planted link gets nothing, and nothing is read from the
// card for it.
TEST_F(ImageOutputTest, ALinkToAFifoIsRefusedBeforeTheReadStarts) {
  const std::string fifo = scratch_.Path("planted.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = scratch_.Path("card.img");
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
  auto got = ReadFifo(fifo);
  const Outcome run = Image(link);
  EXPECT_EQ(run.code, 6) << run.err;
  EXPECT_NE(run.err.find("it is a symbolic link to a FIFO"), std::string::npos) << run.err;
  EXPECT_TRUE(sim().ReceivedBytes().empty());
  // A writer of the test's own comes and goes, so that the reader ends.
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
  EXPECT_EQ(got.get(), "x");
}

TEST_F(ImageOutputTest, ACharacterDeviceStaysADevice) {
  const std::string device = scratch_.Path("null");
  if (!MakeNullDevice(device)) GTEST_SKIP() << "making a device node needs root";
  const Outcome run = Image(device);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(fs::is_character_file(device));
}

TEST_F(ImageOutputTest, AFailedReadLeavesTheFileAsItWasAndNoPartBehind) {
  const std::string path = scratch_.Path("card.bin");
  std::ofstream(path) << "old";
  sim().Script(tavor32::sim::kCmdCardImage, 1, {tavor32::sim::FaultKind::kSilence, 0, {}});
  const Outcome run = Image(path);
  EXPECT_EQ(run.code, 4) << run.err;
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(scratch_.Names(), std::vector<std::string>{"card.bin"});
}

// ---------------------------------------------------------------------------
// tavor-sim --state
// ---------------------------------------------------------------------------

// The program run by the simulator is its child: $PPID is the simulator,
// and the symlink goes exactly where the simulator will write.
TEST(StateOutputTest, SymlinkPlantedAtTheTemporaryPathDoesNotGetTheState) {
  Scratch scratch;
  const std::string target = scratch.Path("precious");
  std::ofstream(target) << "keep";
  const std::string state = scratch.Path("state.txt");
  const Outcome run = RunProgram({TAVOR_SIM_TOOL, "--state", state, "--", "/bin/sh", "-c",
                                  "ln -s " + Quoted(target) + " " + Quoted(state) + ".part$PPID"});
  EXPECT_NE(run.err.find("cannot write " + state), std::string::npos) << run.err;
  EXPECT_EQ(Read(target), "keep");
}

TEST(StateOutputTest, AFifoIsRefusedAtOnceInsteadOfWaitingForAWriter) {
  Scratch scratch;
  const std::string fifo = scratch.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Process sim({TAVOR_SIM_TOOL, "--state", fifo, "--", "/bin/true"});
  ASSERT_TRUE(sim.Started());
  EXPECT_EQ(sim.Wait(std::chrono::seconds(10)), 6);
  EXPECT_NE(sim.Stderr().find("it is a FIFO"), std::string::npos) << sim.Stderr();
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// The tag's password must not go through a link to a device.
TEST(StateOutputTest, ALinkToACharacterDeviceIsRefusedAtOnce) {
  Scratch scratch;
  const std::string link = scratch.Path("state.txt");
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  const Outcome run = RunProgram({TAVOR_SIM_TOOL, "--state", link, "--", "/bin/true"});
  EXPECT_EQ(run.code, 6) << run.err;
  EXPECT_NE(run.err.find("it is a symbolic link to a character device"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(StateOutputTest, ALinkToStandardOutputGetsTheState) {
  Scratch scratch;
  const std::string link = scratch.Path("stdout");
  ASSERT_EQ(symlink("/proc/self/fd/1", link.c_str()), 0);
  const std::string out = scratch.Path("out.txt");
  const Outcome run = RunProgram({"/bin/sh", "-c",
                                  Quoted(TAVOR_SIM_TOOL) + " --state " + Quoted(link) + " -- /bin/true > " + Quoted(out)});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(out).rfind("# tavor-sim state", 0), 0u) << Read(out);
}

TEST(StateOutputTest, ACharacterDeviceIsWrittenAndStaysADevice) {
  Scratch scratch;
  const std::string device = scratch.Path("null");
  if (!MakeNullDevice(device)) GTEST_SKIP() << "making a device node needs root";
  const Outcome run = RunProgram({TAVOR_SIM_TOOL, "--state", device, "--", "/bin/true"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(fs::is_character_file(device));
  EXPECT_EQ(scratch.Names(), std::vector<std::string>{"null"});
}

}  // namespace

#endif  // TAVOR_TOOL
