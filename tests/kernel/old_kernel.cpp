// old_kernel: runs a command so that one program in it, the tool, sees only
// the system calls an older kernel has; every other call fails for it with
// ENOSYS, as on that kernel. The device's own commands that the tool starts
// (its shell, BusyBox) are not held to it: on a real old device they are
// built for its kernel, and Debian's are not.
//
//   old_kernel --kernel VERSION|oldest --program FILE [--log FILE] -- COMMAND [ARGS...]
//   old_kernel --probe     exits 0 where this kernel can run the filter
//
// How: a seccomp filter, made from system_calls.txt, lets through the calls
// that kernel has and hands every other one to a supervisor process, which
// answers ENOSYS when the caller's program is FILE (the same file: device and
// inode) and lets the call go on otherwise. The filter is inherited by every
// process COMMAND starts; the supervisor ends when the last of them has.
// The log (standard error without --log) says first whom it holds to which
// kernel ("old_kernel: FILE held to the calls of Linux 2.6.16"), then each
// call refused, one a line: "old_kernel: NAME[PID]: CALL (Linux VERSION): ENOSYS".
// A file-size limit belongs on COMMAND (prlimit), not on this launcher: its
// log is a file too.
// Exit status: COMMAND's; 2 for a usage error; 125 when the filter cannot be
// set up (no user notification: Linux 5.5 or newer is needed).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "system_calls.hpp"  // kSystemCalls, kOldest: made from system_calls.txt

namespace {

// The kernel's interface, spelled here: musl's headers carry no <linux/...>.
struct SockFilter {
  std::uint16_t code;
  std::uint8_t jt;
  std::uint8_t jf;
  std::uint32_t k;
};
struct SockFprog {
  unsigned short len;
  const SockFilter* filter;
};
struct SeccompData {
  int nr;
  std::uint32_t arch;
  std::uint64_t instruction_pointer;
  std::uint64_t args[6];
};
struct SeccompNotif {
  std::uint64_t id;
  std::uint32_t pid;
  std::uint32_t flags;
  SeccompData data;
};
struct SeccompNotifResp {
  std::uint64_t id;
  std::int64_t val;
  std::int32_t error;
  std::uint32_t flags;
};
struct SeccompNotifSizes {
  std::uint16_t notif;
  std::uint16_t resp;
  std::uint16_t data;
};

constexpr std::uint16_t kBpfLdWAbs = 0x20;
constexpr std::uint16_t kBpfJeqK = 0x15;
constexpr std::uint16_t kBpfJgeK = 0x35;
constexpr std::uint16_t kBpfRetK = 0x06;
constexpr std::uint32_t kRetAllow = 0x7fff0000U;
constexpr std::uint32_t kRetUserNotif = 0x7fc00000U;
constexpr unsigned kSetModeFilter = 1;
constexpr unsigned kGetNotifSizes = 3;
constexpr unsigned kFlagNewListener = 1U << 3;
constexpr std::uint32_t kNotifFlagContinue = 1U;
// _IOWR('!', 0, struct seccomp_notif), _IOWR('!', 1, struct seccomp_notif_resp),
// _IOW('!', 2, __u64): the ioctls of the supervisor's descriptor.
constexpr unsigned long kIoctlRecv = 0xc0502100UL;
constexpr unsigned long kIoctlSend = 0xc0182101UL;
constexpr unsigned long kIoctlIdValid = 0x40082102UL;

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = 0xc000003eU;  // EM_X86_64, 64-bit, little-endian
constexpr std::size_t kColumn = 0;
#elif defined(__arm__)
constexpr std::uint32_t kAuditArch = 0x40000028U;  // EM_ARM, little-endian
constexpr std::size_t kColumn = 1;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = 0xc00000b7U;  // EM_AARCH64, 64-bit, little-endian
constexpr std::size_t kColumn = 2;
#else
#error "old_kernel knows x86-64, 32-bit ARM and 64-bit ARM"
#endif

constexpr int kUsageStatus = 2;
constexpr int kSetupStatus = 125;
constexpr std::string_view kUsage =
    "usage: old_kernel --kernel VERSION|oldest --program FILE [--log FILE] -- COMMAND [ARGS...]\n"
    "       old_kernel --probe\n";

void Say(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int Refuse(std::string_view why) {
  Say(STDERR_FILENO, "old_kernel: ");
  Say(STDERR_FILENO, why);
  Say(STDERR_FILENO, "\n");
  Say(STDERR_FILENO, kUsage);
  return kUsageStatus;
}

int SetupFailed(std::string_view what) {
  std::array<char, 160> line{};
  std::snprintf(line.data(), line.size(), "old_kernel: %.*s: %s\n", static_cast<int>(what.size()),
                what.data(), std::strerror(errno));
  Say(STDERR_FILENO, line.data());
  return kSetupStatus;
}

// "2.6.16" as 2 << 16 | 6 << 8 | 16; 0 for what is no version ("-", "").
std::uint32_t VersionNumber(std::string_view text) {
  std::uint32_t number = 0;
  std::uint32_t part = 0;
  int parts = 0;
  for (const char c : text) {
    if (c == '.') {
      number = number << 8 | part;
      part = 0;
      ++parts;
    } else if (c >= '0' && c <= '9') {
      part = part * 10 + static_cast<std::uint32_t>(c - '0');
    } else {
      return 0;
    }
  }
  number = number << 8 | part;
  for (++parts; parts < 3; ++parts) {
    number <<= 8;
  }
  return parts == 3 ? number : 0;
}

const SystemCall* CallNumbered(int nr) {
  for (const SystemCall& call : kSystemCalls) {
    if (call.number == nr) {
      return &call;
    }
  }
  return nullptr;
}

bool KernelHas(const SystemCall& call, std::uint32_t kernel) {
  const std::uint32_t added = VersionNumber(call.added[kColumn]);
  return added != 0 && added <= kernel;
}

// The filter: another architecture's calls (none expected) and every call
// the kernel lacks go to the supervisor; the ones it has go through.
// A jump reaches 255 instructions on at most.
constexpr std::size_t kMaxAllowed = 200;
using Program = std::array<SockFilter, kMaxAllowed + 8>;

std::size_t MakeFilter(std::uint32_t kernel, Program& program) {
  std::size_t allowed = 0;
  for (const SystemCall& call : kSystemCalls) {
    if (KernelHas(call, kernel)) {
      ++allowed;
    }
  }
  if (allowed > kMaxAllowed) {
    return 0;
  }
  std::size_t at = 0;
  program[at++] = {kBpfLdWAbs, 0, 0, offsetof(SeccompData, arch)};
  program[at++] = {kBpfJeqK, 1, 0, kAuditArch};
  program[at++] = {kBpfRetK, 0, 0, kRetUserNotif};
  program[at++] = {kBpfLdWAbs, 0, 0, offsetof(SeccompData, nr)};
  // A call a tracer skips (strace's injected errors) has the number -1: the
  // kernel makes no call for it.
#if defined(__x86_64__)
  constexpr std::size_t kX32Check = 1;
#else
  constexpr std::size_t kX32Check = 0;
#endif
  program[at++] = {kBpfJeqK, static_cast<std::uint8_t>(kX32Check + allowed + 1), 0, 0xffffffffU};
#if defined(__x86_64__)
  // The x32 calls are another interface.
  program[at++] = {kBpfJgeK, static_cast<std::uint8_t>(allowed), 0, 0x40000000U};
#endif
  std::size_t left = allowed;
  for (const SystemCall& call : kSystemCalls) {
    if (KernelHas(call, kernel)) {
      --left;
      program[at++] = {kBpfJeqK, static_cast<std::uint8_t>(left + 1), 0,
                       static_cast<std::uint32_t>(call.number)};
    }
  }
  program[at++] = {kBpfRetK, 0, 0, kRetUserNotif};
  program[at++] = {kBpfRetK, 0, 0, kRetAllow};
  return at;
}

int InstallFilter(std::uint32_t kernel) {
  Program program{};
  const std::size_t length = MakeFilter(kernel, program);
  if (length == 0) {
    errno = E2BIG;
    return -1;
  }
  const SockFprog fprog{static_cast<unsigned short>(length), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return -1;
  }
  return static_cast<int>(syscall(SYS_seccomp, kSetModeFilter, kFlagNewListener, &fprog));
}

// A message of one byte that carries one descriptor (SCM_RIGHTS), its
// parts in the caller's storage.
struct DescriptorMessage {
  std::array<char, CMSG_SPACE(sizeof(int))> control{};
  char byte = 0;
  iovec io{&byte, 1};
  msghdr message{};

  DescriptorMessage() {
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

bool SendDescriptor(int socket, int fd) {
  DescriptorMessage sent;
  cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  return sendmsg(socket, &sent.message, 0) == 1;
}

int ReceiveDescriptor(int socket) {
  DescriptorMessage received;
  if (recvmsg(socket, &received.message, 0) != 1) {
    return -1;
  }
  cmsghdr* header = CMSG_FIRSTHDR(&received.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
    return -1;
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return fd;
}

// musl's ioctl takes its request as an int, glibc's as an unsigned long: the
// call itself takes either.
long Ioctl(int fd, unsigned long request, void* argument) {
  return syscall(SYS_ioctl, fd, request, argument);
}

struct Judged {
  dev_t device;
  ino_t inode;
  std::string_view name;
};

bool RunsProgram(std::uint32_t pid, const Judged& program) {
  std::array<char, 32> path{};
  std::snprintf(path.data(), path.size(), "/proc/%u/exe", pid);
  struct stat seen {};
  return stat(path.data(), &seen) == 0 && seen.st_dev == program.device &&
         seen.st_ino == program.inode;
}

void LogRefusal(int log, const Judged& program, const SeccompNotif& notif) {
  std::array<char, 160> line{};
  const SystemCall* call = CallNumbered(notif.data.nr);
  if (notif.data.arch != kAuditArch) {
    std::snprintf(
        line.data(), line.size(), "old_kernel: %.*s[%u]: call %d of another interface: ENOSYS\n",
        static_cast<int>(program.name.size()), program.name.data(), notif.pid, notif.data.nr);
  } else if (call == nullptr) {
    std::snprintf(
        line.data(), line.size(), "old_kernel: %.*s[%u]: call %d, not in the table: ENOSYS\n",
        static_cast<int>(program.name.size()), program.name.data(), notif.pid, notif.data.nr);
  } else {
    std::snprintf(line.data(), line.size(), "old_kernel: %.*s[%u]: %s (Linux %s): ENOSYS\n",
                  static_cast<int>(program.name.size()), program.name.data(), notif.pid, call->name,
                  call->added[kColumn]);
  }
  Say(log, line.data());
}

// Answers each call the filter hands over until no process holds the filter.
int Supervise(int listener, int log, const Judged& program) {
  SeccompNotifSizes sizes{};
  if (syscall(SYS_seccomp, kGetNotifSizes, 0, &sizes) != 0 || sizes.notif > 256 ||
      sizes.resp > 64) {
    return SetupFailed("the kernel's notification sizes");
  }
  alignas(8) std::array<unsigned char, 256> notif_buffer{};
  alignas(8) std::array<unsigned char, 64> resp_buffer{};
  for (;;) {
    // A receive blocked when the last process goes is never woken: poll
    // says so (POLLHUP).
    pollfd wanted{listener, POLLIN, 0};
    if (poll(&wanted, 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return SetupFailed("waiting for a call");
    }
    if ((wanted.revents & POLLIN) == 0) {
      return 0;  // no process holds the filter any more
    }
    notif_buffer.fill(0);
    if (Ioctl(listener, kIoctlRecv, notif_buffer.data()) != 0) {
      if (errno == EINTR || errno == ENOENT) {
        continue;  // ENOENT: the caller went before it was answered
      }
      return SetupFailed("receiving a call");
    }
    SeccompNotif notif{};
    std::memcpy(&notif, notif_buffer.data(), sizeof notif);
    const bool refused = RunsProgram(notif.pid, program);
    // The process may have gone, and its pid been reused, while we looked.
    if (Ioctl(listener, kIoctlIdValid, &notif.id) != 0) {
      continue;
    }
    SeccompNotifResp resp{notif.id, 0, refused ? -ENOSYS : 0, refused ? 0 : kNotifFlagContinue};
    resp_buffer.fill(0);
    std::memcpy(resp_buffer.data(), &resp, sizeof resp);
    if (refused) {
      LogRefusal(log, program, notif);
    }
    if (Ioctl(listener, kIoctlSend, resp_buffer.data()) != 0 && errno != ENOENT) {
      return SetupFailed("answering a call");
    }
  }
}

// The supervisor lets go of COMMAND's input and output, so that whoever reads
// them sees their end when COMMAND's processes end; its own complaints go to
// the log.
void LeaveCommandOutput(int& log) {
  if (log == STDERR_FILENO) {
    log = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  }
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 1; ++fd) {
    if (null >= 0) {
      dup2(null, fd);
    } else {
      close(fd);
    }
  }
  dup2(log, STDERR_FILENO);
}

struct Options {
  std::uint32_t kernel = 0;
  const char* program = nullptr;
  const char* log = nullptr;
  char** command = nullptr;
  bool probe = false;
};

int ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--probe") {
      options.probe = true;
    } else if (arg == "--kernel" && has_value) {
      const std::string_view value = argv[++i];
      options.kernel = value == "oldest" ? VersionNumber(kOldest[kColumn]) : VersionNumber(value);
      if (options.kernel == 0) {
        return Refuse("--kernel takes a version such as 2.6.16, or oldest");
      }
    } else if (arg == "--program" && has_value) {
      options.program = argv[++i];
    } else if (arg == "--log" && has_value) {
      options.log = argv[++i];
    } else if (arg == "--" && has_value) {
      options.command = argv + i + 1;
      break;
    } else {
      return Refuse("unknown or incomplete argument");
    }
  }
  if (options.probe) {
    return options.kernel == 0 && options.command == nullptr ? 0 : Refuse("--probe stands alone");
  }
  if (options.kernel == 0 || options.program == nullptr || options.command == nullptr) {
    return Refuse("--kernel, --program and a command are needed");
  }
  return 0;
}

// Can this kernel run the filter and its supervisor? A child installs one
// and ends; the calls it makes after are in every table.
int Probe() {
  SeccompNotifSizes sizes{};
  if (syscall(SYS_seccomp, kGetNotifSizes, 0, &sizes) != 0) {
    return SetupFailed("the kernel's notification sizes");
  }
  const pid_t child = fork();
  if (child < 0) {
    return SetupFailed("fork");
  }
  if (child == 0) {
    _exit(InstallFilter(VersionNumber(kOldest[kColumn])) < 0 ? 1 : 0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || status != 0) {
    errno = EPERM;
    return SetupFailed("a filter with a supervisor");
  }
  return 0;
}

// The log's first line for this run: whom the filter holds, to which
// kernel's calls, so that a log shows the filter was there even when it
// refused nothing.
void SayHeld(int log, const Options& options) {
  const unsigned patch = options.kernel & 0xffU;
  std::array<char, 24> version{};
  if (patch != 0) {
    std::snprintf(version.data(), version.size(), "%u.%u.%u\n", options.kernel >> 16,
                  options.kernel >> 8 & 0xffU, patch);
  } else {
    std::snprintf(version.data(), version.size(), "%u.%u\n", options.kernel >> 16,
                  options.kernel >> 8 & 0xffU);
  }
  // In pieces: the program's path has no bound.
  Say(log, "old_kernel: ");
  Say(log, options.program);
  Say(log, " held to the calls of Linux ");
  Say(log, version.data());
}

int Run(const Options& options) {
  struct stat program {};
  if (stat(options.program, &program) != 0) {
    return SetupFailed(options.program);
  }
  int log = STDERR_FILENO;
  if (options.log != nullptr) {
    log = open(options.log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
      return SetupFailed(options.log);
    }
  }
  // Before COMMAND starts, so that whoever reads the log after it finds it.
  SayHeld(log, options);
  std::array<int, 2> sockets{};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets.data()) != 0) {
    return SetupFailed("socketpair");
  }
  // The supervisor is forked before the filter, so it holds none, and
  // forked twice, so that COMMAND keeps this process's pid (a tracer of this
  // process traces COMMAND) and never has it as a child to wait for.
  const pid_t middle = fork();
  if (middle < 0) {
    return SetupFailed("fork");
  }
  if (middle == 0) {
    if (fork() != 0) {
      _exit(0);
    }
    close(sockets[0]);
    const int listener = ReceiveDescriptor(sockets[1]);
    close(sockets[1]);
    LeaveCommandOutput(log);
    std::string_view name = options.program;
    name.remove_prefix(name.rfind('/') + 1);  // npos + 1: the whole path
    const Judged judged{program.st_dev, program.st_ino, name};
    _exit(listener < 0 ? 0 : Supervise(listener, log, judged));
  }
  int ignored = 0;
  waitpid(middle, &ignored, 0);
  close(sockets[1]);
  if (options.log != nullptr) {
    close(log);
  }
  const int listener = InstallFilter(options.kernel);
  if (listener < 0) {
    return SetupFailed("a filter with a supervisor");
  }
  if (!SendDescriptor(sockets[0], listener)) {
    return SetupFailed("handing the filter to its supervisor");
  }
  close(listener);
  close(sockets[0]);
  execvp(options.command[0], options.command);
  return SetupFailed(options.command[0]);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int status = ParseOptions(argc, argv, options);
  if (status != 0) {
    return status;
  }
  return options.probe ? Probe() : Run(options);
}
