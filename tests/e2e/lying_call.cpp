// lying_call: runs a command under ptrace and makes one of its system calls
// report a failure after the kernel has done the work, as a network or FUSE
// file system can (a rename that happened, then EINTR or EIO). Only the
// command's own process is traced, through its execs (chroot, then the tool,
// or the emulator that runs it): the programs it starts are not.
//
// usage: lying_call LOG ERROR NTH CALLS [PATH_END] -- COMMAND [ARGUMENT...]
//   ERROR     EINTR or EIO, the failure reported
//   NTH       the how-manieth call that succeeds and matches is the one
//   CALLS     system call names joined by commas (rename,renameat,renameat2)
//   PATH_END  only calls whose first argument is a descriptor of a file
//             whose path ends so (config.vesk.new)
// LOG gets one line when the lie is told. Exits with the command's status
// (128 and the signal where a signal ended it). x86-64 only: an ARM tool
// runs under qemu-user, whose calls are this machine's.
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

struct CallName {
  std::string_view name;
  unsigned long number;
};

constexpr std::array kCalls = {
    CallName{"write", 1},   CallName{"close", 3},      CallName{"pwrite64", 18},
    CallName{"fsync", 74},  CallName{"rename", 82},    CallName{"fchmod", 91},
    CallName{"fchown", 93}, CallName{"renameat", 264}, CallName{"renameat2", 316},
};

struct Lie {
  int error = 0;
  long nth = 0;
  std::array<bool, 512> calls{};
  const char* path_end = nullptr;
  const char* log = nullptr;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "lying_call: %s\nusage: lying_call LOG ERROR NTH CALLS [PATH_END] -- COMMAND...\n",
               why);
  std::exit(2);
}

bool ParseCalls(std::string_view list, Lie& lie) {
  while (!list.empty()) {
    const std::string_view name = list.substr(0, list.find(','));
    list.remove_prefix(std::min(list.size(), name.size() + 1));
    bool known = false;
    for (const CallName& call : kCalls) {
      if (call.name == name) {
        lie.calls[call.number] = known = true;
      }
    }
    if (!known) {
      return false;
    }
  }
  return true;
}

// Whether descriptor `file` of process `pid` is a file whose path ends so.
bool PathEnds(pid_t pid, unsigned long file, const char* end) {
  std::array<char, 64> link{};
  std::array<char, 4096> path{};
  std::snprintf(link.data(), link.size(), "/proc/%d/fd/%lu", pid, file);
  const ssize_t length = readlink(link.data(), path.data(), path.size() - 1);
  return length > 0 && std::string_view{path.data(), static_cast<size_t>(length)}.ends_with(end);
}

int StatusOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Follows the command until the lie is told, then lets it go on untraced.
int Trace(pid_t pid, const Lie& lie) {
  long matched = 0;
  bool lie_at_exit = false;
  int status = 0;
  waitpid(pid, &status, 0);  // the child's own SIGSTOP
  ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  int deliver = 0;
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, 0, deliver);
    deliver = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
      return StatusOf(status);
    }
    const int signal = WSTOPSIG(status);
    if (signal != (SIGTRAP | 0x80)) {
      // An exec's event is no signal; any other stop passes its signal on.
      deliver = (status >> 16) == PTRACE_EVENT_EXEC ? 0 : signal;
      continue;
    }
    __ptrace_syscall_info info{};
    ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      const unsigned long number = info.entry.nr;
      lie_at_exit = number < lie.calls.size() && lie.calls[number] &&
                    (lie.path_end == nullptr || PathEnds(pid, info.entry.args[0], lie.path_end));
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && lie_at_exit && info.exit.rval >= 0 &&
               ++matched == lie.nth) {
      user_regs_struct registers{};
      ptrace(PTRACE_GETREGS, pid, 0, &registers);
      registers.rax = static_cast<unsigned long long>(-lie.error);
      ptrace(PTRACE_SETREGS, pid, 0, &registers);
      if (FILE* log = std::fopen(lie.log, "a")) {
        std::fprintf(log, "call %llu returned %lld, reported -%d\n", registers.orig_rax,
                     static_cast<long long>(info.exit.rval), lie.error);
        std::fclose(log);
      }
      ptrace(PTRACE_DETACH, pid, 0, 0);
      waitpid(pid, &status, 0);
      return StatusOf(status);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Lie lie;
  int next = 1;
  if (argc < 7) {
    Usage("too few arguments");
  }
  lie.log = argv[next++];
  const std::string_view error = argv[next++];
  lie.error = error == "EINTR" ? EINTR : error == "EIO" ? EIO : 0;
  if (lie.error == 0) {
    Usage("ERROR is EINTR or EIO");
  }
  lie.nth = std::strtol(argv[next++], nullptr, 10);
  if (lie.nth < 1 || !ParseCalls(argv[next++], lie)) {
    Usage("NTH is a number from 1, CALLS names the calls this program knows");
  }
  if (std::string_view{argv[next]} != "--") {
    lie.path_end = argv[next++];
  }
  if (next >= argc - 1 || std::string_view{argv[next]} != "--") {
    Usage("no -- COMMAND");
  }
  const pid_t child = fork();
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, 0, 0);
    raise(SIGSTOP);
    execvp(argv[next + 1], &argv[next + 1]);
    std::perror("lying_call: exec");
    _exit(127);
  }
  if (child < 0) {
    std::perror("lying_call: fork");
    return 2;
  }
  return Trace(child, lie);
}
