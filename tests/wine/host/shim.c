// SPDX-License-Identifier: Apache-2.0
/* Preloaded into every process of the Wine test prefix (wineserver, the
 * loader, the test program): makes a pseudo-terminal behave like the serial
 * port it stands in for, and keeps Wine away from the machine's real serial
 * and console devices.
 *
 * - A purge of the output side of a pty slave is a no-op. On a UART the
 *   output has drained by the time the library purges; on a pty the bytes
 *   wait until the simulator reads them, and an output flush would throw
 *   away the request that was just written.
 * - TIOCMGET on a pty slave reports DTR and RTS. A pty has no modem lines and
 *   refuses the request, which makes Wine end a WaitCommEvent at once
 *   instead of waiting for a character.
 * - A pty slave whose master has gone answers like a serial adapter that has
 *   been unplugged from a Windows machine: the calls on it fail with EACCES,
 *   which Wine reports as ERROR_ACCESS_DENIED. Left alone, Linux fails them
 *   with EIO (ERROR_NOT_READY) or reads end of file, and TIOCMGET above would
 *   go on reporting the lines, so the library's gone path could not be seen.
 * - A pty slave that another program holds exclusively (TIOCEXCL) is refused
 *   with EBUSY, as Linux refuses such a terminal to every opener but root.
 *   The Wine test processes run as root, which Linux lets through; refused,
 *   they meet the port as a Windows program meets a COM port in use.
 * - Opening a real serial or console device (/dev/ttyS*, /dev/ttyUSB*,
 *   /dev/ttyACM*, /dev/tty[0-9]*, /dev/console, /dev/tty) fails with EACCES,
 *   whatever path leads there: Wine maps the machine's serial devices to COM
 *   ports of its own, and a test must never touch one.
 *
 * Built once per ELF class (the 32-bit and the 64-bit Wine processes); the
 * dynamic loader skips the copy of the other class.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#define PTY_SLAVE_MAJOR_FIRST 136u /* Unix98 pty slaves: majors 136 to 143 */
#define PTY_SLAVE_MAJOR_LAST 143u
#define TTY_MAJOR 4u      /* virtual consoles tty0-63 and the UARTs ttyS* */
#define TTYAUX_MAJOR 5u   /* /dev/tty (minor 0), /dev/console (1), /dev/ptmx (2) */
#define PTMX_MINOR 2u
#define ACM_MAJOR 166u    /* USB modems ttyACM* */
#define USB_SERIAL_MAJOR 188u /* USB serial adapters ttyUSB* */
#define LOW_DENSITY_SERIAL_MAJOR 204u /* ttyAMA*, ttySAC* and other SoC UARTs */

static int is_pty_slave(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  const unsigned major_number = major(st.st_rdev);
  return major_number >= PTY_SLAVE_MAJOR_FIRST && major_number <= PTY_SLAVE_MAJOR_LAST;
}

/* A pty slave whose master is closed: poll reports a hang-up on it. */
static int is_hung_up_pty(int fd) {
  if (!is_pty_slave(fd)) return 0;
  struct pollfd entry = {fd, 0, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
}

/* A call on `fd` that failed (or, for a read, found end of file) as a
 * hung-up pty fails: the error an unplugged adapter gives instead. */
static int as_unplugged(int fd, int result) {
  const int error = errno;
  if ((result < 0 && error == EIO && is_pty_slave(fd)) || (result == 0 && is_hung_up_pty(fd))) {
    errno = EACCES;
    return -1;
  }
  errno = error;
  return result;
}

static int is_real_device_number(dev_t device) {
  const unsigned major_number = major(device);
  switch (major_number) {
    case TTY_MAJOR:
    case ACM_MAJOR:
    case USB_SERIAL_MAJOR:
    case LOW_DENSITY_SERIAL_MAJOR:
      return 1;
    case TTYAUX_MAJOR:
      return minor(device) != PTMX_MINOR;
    default:
      return 0;
  }
}

static int is_real_device_name(const char *path) {
  static const char *const prefixes[] = {"/dev/ttyS", "/dev/ttyUSB", "/dev/ttyACM", "/dev/console"};
  for (size_t i = 0; i < sizeof prefixes / sizeof prefixes[0]; ++i) {
    if (strncmp(path, prefixes[i], strlen(prefixes[i])) == 0) return 1;
  }
  if (strcmp(path, "/dev/tty") == 0) return 1;
  return strncmp(path, "/dev/tty", 8) == 0 && path[8] >= '0' && path[8] <= '9';
}

/* Nonzero when `path` (relative to `dirfd`) names a real serial or console
 * device, directly or through symbolic links. */
static int refuse(int dirfd, const char *path) {
  if (path == NULL) return 0;
  struct stat st;
  const int real = is_real_device_name(path) ||
                   (fstatat(dirfd, path, &st, 0) == 0 && S_ISCHR(st.st_mode) &&
                    is_real_device_number(st.st_rdev));
  if (real) {
    fprintf(stderr, "tavor32 wine shim: refused to open %s, a real serial or console device\n", path);
    errno = EACCES;
  }
  return real;
}

static mode_t mode_argument(int flags, va_list arguments) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return (mode_t)va_arg(arguments, int);
  return 0;
}

typedef int (*openat_function)(int, const char *, int, ...);

/* An open pty slave that another program holds exclusively. */
static int held_exclusively(int fd) {
  int exclusive = 0;
  return is_pty_slave(fd) && ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

static int forward_openat(const char *name, int dirfd, const char *path, int flags, mode_t mode) {
  const openat_function real = (openat_function)dlsym(RTLD_NEXT, name);
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  const int fd = real(dirfd, path, flags, mode);
  if (fd >= 0 && held_exclusively(fd)) {
    close(fd);
    errno = EBUSY;
    return -1;
  }
  return fd;
}

int openat(int dirfd, const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (refuse(dirfd, path)) return -1;
  return forward_openat("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (refuse(dirfd, path)) return -1;
  return forward_openat("openat64", dirfd, path, flags, mode);
}

int open(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (refuse(AT_FDCWD, path)) return -1;
  return forward_openat("openat", AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (refuse(AT_FDCWD, path)) return -1;
  return forward_openat("openat64", AT_FDCWD, path, flags, mode);
}

/* The checked forms that _FORTIFY_SOURCE builds call. */
int __open_2(const char *path, int flags) { return open(path, flags); }
int __open64_2(const char *path, int flags) { return open64(path, flags); }
int __openat_2(int dirfd, const char *path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char *path, int flags) { return openat64(dirfd, path, flags); }

/* When TAVOR32_WINE_SHIM_MARKS names a directory, leaves the file shim32 or
 * shim64 there: proof for run-wine-test that the copy of this class loads. */
__attribute__((constructor)) static void leave_mark(void) {
  const char *directory = getenv("TAVOR32_WINE_SHIM_MARKS");
  if (directory == NULL || directory[0] == '\0') return;
  char path[4096];
  const int length = snprintf(path, sizeof path, "%s/shim%u", directory, (unsigned)(sizeof(void *) * 8));
  if (length <= 0 || (size_t)length >= sizeof path) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

/* The queue a flush of `queue` on `fd` really flushes; -1 for none. */
static int flushed_queue(int fd, int queue) {
  if (!is_pty_slave(fd)) return queue;
  if (queue == TCOFLUSH) return -1;
  if (queue == TCIOFLUSH) return TCIFLUSH;
  return queue;
}

typedef int (*ioctl_function)(int, unsigned long, ...);

static int forward_ioctl(const char *name, int fd, unsigned long request, void *argument) {
  const ioctl_function real = (ioctl_function)dlsym(RTLD_NEXT, name);
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, request, argument);
}

static int shim_ioctl(const char *name, int fd, unsigned long request, void *argument) {
  if (request == TIOCMGET && is_pty_slave(fd)) {
    if (is_hung_up_pty(fd)) {
      errno = EACCES;
      return -1;
    }
    *(int *)argument = TIOCM_DTR | TIOCM_RTS;
    return 0;
  }
  if (request == TCFLSH) {
    const int flushed = flushed_queue(fd, (int)(long)argument);
    if (flushed < 0) return 0;
    argument = (void *)(long)flushed;
  }
  const int result = forward_ioctl(name, fd, request, argument);
  return result < 0 ? as_unplugged(fd, result) : result;
}

int tcflush(int fd, int queue) {
  const int flushed = flushed_queue(fd, queue);
  if (flushed < 0) return 0;
  return forward_ioctl("ioctl", fd, TCFLSH, (void *)(long)flushed);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void *argument = va_arg(arguments, void *);
  va_end(arguments);
  return shim_ioctl("ioctl", fd, request, argument);
}

#if defined(__i386__)
/* 32-bit programs built with 64-bit time (32-bit Wine among them) call this
 * name instead of ioctl. */
int __ioctl_time64(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void *argument = va_arg(arguments, void *);
  va_end(arguments);
  return shim_ioctl("__ioctl_time64", fd, request, argument);
}
#endif

typedef ssize_t (*read_function)(int, void *, size_t);
typedef ssize_t (*write_function)(int, const void *, size_t);
typedef ssize_t (*read_chk_function)(int, void *, size_t, size_t);

ssize_t read(int fd, void *buffer, size_t count) {
  const read_function real = (read_function)dlsym(RTLD_NEXT, "read");
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  const ssize_t result = real(fd, buffer, count);
  return result <= 0 && count > 0 ? as_unplugged(fd, (int)result) : result;
}

ssize_t __read_chk(int fd, void *buffer, size_t count, size_t size) {
  const read_chk_function real = (read_chk_function)dlsym(RTLD_NEXT, "__read_chk");
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  const ssize_t result = real(fd, buffer, count, size);
  return result <= 0 && count > 0 ? as_unplugged(fd, (int)result) : result;
}

ssize_t write(int fd, const void *buffer, size_t count) {
  const write_function real = (write_function)dlsym(RTLD_NEXT, "write");
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  const ssize_t result = real(fd, buffer, count);
  return result < 0 ? as_unplugged(fd, (int)result) : result;
}
