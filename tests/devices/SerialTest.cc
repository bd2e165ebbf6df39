/*
 * Tests the serial port layer on pseudo-terminals, so no hardware is needed. A helper creates a
 * pair and maps a port number to its slave side; the tests open that port by its COM name and play
 * the far end through the master. They cover names and device paths, refused opens, raw line
 * settings, exclusive use and time limits on reads and writes. Path overrides last for the whole
 * process, so tests use different port numbers and take their overrides back.
 */
#include "platform/Serial.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A bare pseudo-terminal pair; port `port` points at its slave.
struct Pty {
  int master = -1;
  std::string slave;
  int port;
  explicit Pty(int p) : port(p) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A constructor cannot return an error, so a failure leaves slave empty and the port unmapped.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    char name[128];
    if (ptsname_r(master, name, sizeof name) == 0) slave = name;
    plat::SetSerialDevicePath(port, slave);
  }
  // Takes the mapping back before the pair goes, so that the number does not keep pointing at a
  // dead device.
  ~Pty() {
    plat::SetSerialDevicePath(port, "");
    if (master >= 0) close(master);
  }
};

TEST(SerialNames, WindowsNamesAndPortNumbers) {
  struct {
    int port;
    const char* name;
  } cases[] = {{0, "COM0"}, {2, "COM2"}, {9, "COM9"}, {10, "\\\\.\\COM10"}, {99, "\\\\.\\COM99"}};
  // Checks both directions. From port 10 on Windows needs the device prefix, so the names change
  // form between 9 and 10.
  for (const auto& c : cases) {
    EXPECT_EQ(plat::SerialComName(c.port), c.name);
    EXPECT_EQ(plat::SerialPortOfName(c.name), c.port) << c.name;
  }
  // The whole name has to match: a sign, a trailing space, a leading letter or missing digits are
  // refused.
  for (const char* bad : {"", "COM", "COMx", "COM-1", "COM1 ", "LPT1", "\\\\.\\COM", "\\\\.\\LPT1", "xCOM1"})
    EXPECT_EQ(plat::SerialPortOfName(bad), -1) << bad;
  EXPECT_EQ(plat::SerialPortOfName(nullptr), -1);
}

TEST(SerialNames, DevicePathOverrideThenEnvironmentThenTtyS) {
  // COM ports count from 1 and ttyS devices from 0, so port 9 is ttyS8. Port 0 and negative
  // numbers have no device.
  EXPECT_EQ(plat::SerialDevicePath(1), "/dev/ttyS0");
  EXPECT_EQ(plat::SerialDevicePath(9), "/dev/ttyS8");
  EXPECT_EQ(plat::SerialDevicePath(0), "");
  EXPECT_EQ(plat::SerialDevicePath(-1), "");

  // Set before the override, to show below that the override wins and that the variable counts
  // again once the override is gone.
  setenv("KV_COM57", "/dev/from-env", 1);
  EXPECT_EQ(plat::SerialDevicePath(57), "/dev/from-env");
  plat::SetSerialDevicePath(57, "/dev/from-map");
  EXPECT_EQ(plat::SerialDevicePath(57), "/dev/from-map");
  plat::SetSerialDevicePath(57, "");
  EXPECT_EQ(plat::SerialDevicePath(57), "/dev/from-env");
  unsetenv("KV_COM57");
  EXPECT_EQ(plat::SerialDevicePath(57), "/dev/ttyS56");
}

TEST(SerialOpen, RefusesMissingDevicesNonTerminalsAndOtherNames) {
  plat::SetSerialDevicePath(58, "/nonexistent/tty58");
  // This one exists and can be opened, but it is no terminal, hence ENOTTY and not ENOENT.
  plat::SetSerialDevicePath(59, "/dev/null");
  struct {
    const char* name;
    int err;
  } cases[] = {{"COM58", ENOENT}, {"\\\\.\\COM59", ENOTTY}, {"COM0", ENOENT}, {"LPT1", ENOENT}};
  for (const auto& c : cases) {
    // Cleared so that a value left from the previous row cannot pass the check.
    errno = 0;
    EXPECT_EQ(plat::SerialOpen(c.name), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
  }
  plat::SetSerialDevicePath(58, "");
  plat::SetSerialDevicePath(59, "");
}

TEST(SerialLine, RawModeSettingsOnAPseudoTerminal) {
  Pty pty(60);
  ASSERT_FALSE(pty.slave.empty());
  int fd = plat::SerialOpen("COM60");
  ASSERT_GE(fd, 0);
  // Non-blocking mode lets reads return at once; close-on-exec keeps the port from staying open in
  // programs started later.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  struct {
    uint32_t baud;
    speed_t speed;
  } cases[] = {{9600, B9600}, {4800, B4800}, {115200, B115200}};
  for (const auto& c : cases) {
    plat::SerialState s;
    s.BaudRate = c.baud;
    s.fRtsOn = true;  // a pty has no RTS line: ignored
    ASSERT_TRUE(plat::SerialSetState(fd, s));
    termios t;
    // Reads the settings from the system itself, so that an error shared by SerialSetState and
    // SerialGetState cannot hide.
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // No parity, one stop bit and no hardware flow control; with CS8 above this makes 8N1.
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // Output processing and the input flags below would alter binary data: ICRNL turns 0D into 0A,
    // and IXON takes 11 and 13 as flow control.
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | ICRNL), 0u);
    plat::SerialState back;
    ASSERT_TRUE(plat::SerialGetState(fd, &back));
    EXPECT_EQ(back.BaudRate, c.baud);
    EXPECT_EQ(back.ByteSize, 8);
    EXPECT_EQ(back.Parity, 0);
    EXPECT_EQ(back.StopBits, 0);
    EXPECT_TRUE(back.fBinary);
  }
  plat::SerialState odd;
  // No speed constant exists for this rate; it is refused, not rounded to a near one.
  odd.BaudRate = 12345;
  EXPECT_FALSE(plat::SerialSetState(fd, odd));
  plat::SerialClose(fd);
}

// 0 when a process without privileges can open `path`, else its errno.
// (Root itself is not held off by TIOCEXCL.)
int OpenUnprivileged(const std::string& path) {
  // Giving up root cannot be undone, so a child does it. The child leaves by _exit, which skips
  // the exit handlers and buffers inherited from the test process.
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(100);
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // The exit status carries eight bits, enough for the errno values compared here.
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SerialLine, ExclusiveUntilClosed) {
  Pty pty(61);
  ASSERT_FALSE(pty.slave.empty());
  // Opens the permissions, so that a refusal below comes from the exclusive lock and not from the
  // file mode.
  chmod(pty.slave.c_str(), 0666);
  ASSERT_EQ(OpenUnprivileged(pty.slave), 0);
  int fd = plat::SerialOpen("COM61");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(OpenUnprivileged(pty.slave), EBUSY);
  plat::SerialClose(fd);
  EXPECT_EQ(OpenUnprivileged(pty.slave), 0);
}

TEST(SerialIo, ReadsNeverBlockAndWritesAreBoundedByTheirTimeOut) {
  Pty pty(62);
  int fd = plat::SerialOpen("COM62");
  ASSERT_GE(fd, 0);
  plat::SerialState s;
  s.BaudRate = 9600;
  ASSERT_TRUE(plat::SerialSetState(fd, s));

  // Nothing has arrived: read and queue query return at once.
  uint8_t buf[16];
  auto t0 = Clock::now();
  EXPECT_EQ(plat::SerialRead(fd, buf, sizeof buf), 0);
  // Start at 1 to prove that the call writes the zeros itself.
  uint32_t errors = 1, queued = 1;
  EXPECT_TRUE(plat::SerialClearError(fd, &errors, &queued));
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(queued, 0u);
  EXPECT_LT(MsSince(t0), 50);

  // Bytes from the far end are counted, then read.
  const uint8_t hello[5] = {1, 2, 3, 0xFF, 5};
  ASSERT_EQ(write(pty.master, hello, sizeof hello), 5);
  // Bytes may take a moment to cross the pair, so this polls for up to about 200 ms.
  for (int i = 0; i < 100 && queued < 5; ++i) {
    plat::SerialClearError(fd, nullptr, &queued);
    usleep(2000);
  }
  EXPECT_EQ(queued, 5u);
  EXPECT_EQ(plat::SerialRead(fd, buf, sizeof buf), 5);
  EXPECT_EQ(0, memcmp(buf, hello, 5));

  // With a reader on the far end every byte of a large write goes out.
  std::vector<uint8_t> big(256 * 1024);
  // Neighbouring bytes differ by 7 modulo 256, so a single lost or doubled byte puts the rest out
  // of step.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  std::atomic<size_t> got{0};
  std::atomic<bool> same{true};
  // With a blocking master the drain thread could hang in read and miss its own limit of 5 s.
  fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  std::thread drain([&] {
    uint8_t in[4096];
    auto start = Clock::now();
    while (got < big.size() && MsSince(start) < 5000) {
      // Gives -1 while nothing is waiting; the compare loop is then skipped and the thread sleeps
      // briefly.
      ssize_t n = read(pty.master, in, sizeof in);
      for (ssize_t i = 0; i < n; ++i)
        if (in[i] != big[got + i]) same = false;
      if (n > 0)
        got += static_cast<size_t>(n);
      else
        usleep(500);
    }
  });
  EXPECT_EQ(plat::SerialWrite(fd, big.data(), big.size(), 5000), big.size());
  // The count is final only after the join, as the writer can be done while bytes are still in the
  // buffers.
  drain.join();
  EXPECT_EQ(got, big.size());
  EXPECT_TRUE(same);

  // Nobody reads: the write stops at its time-out with part of the bytes out.
  t0 = Clock::now();
  // The buffers take a part and then stay full; the result is the number of bytes accepted up to
  // the time-out.
  size_t n = plat::SerialWrite(fd, big.data(), big.size(), 200);
  int64_t took = MsSince(t0);
  EXPECT_LT(n, big.size());
  // Ten milliseconds under the time-out, to allow for rounding in the wait.
  EXPECT_GE(took, 190);
  EXPECT_LT(took, 1000);
  plat::SerialClose(fd);
}

}  // namespace
