// without_io_uring PROGRAM [ARGUMENT...]
//
// Runs PROGRAM where io_uring is refused, as container runtimes refuse it: a seccomp filter,
// inherited by every process PROGRAM starts, answers io_uring_setup, io_uring_enter and
// io_uring_register with EPERM and lets every other system call through. Tests run the program
// under it to see it serve through its other transport.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "without_io_uring knows the system-call architecture of x86-64 and AArch64 only"
#endif

constexpr unsigned kRefused = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

bool RefuseIoUring() {
    // A call made through another architecture's table (x86-64's 32-bit one) cannot be told
    // by its number alone: those are refused outright.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, kRefused),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_register, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, kRefused),
    };
    const sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                filter};
    // Without it an unprivileged process may not install a filter.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        std::perror("without_io_uring: PR_SET_NO_NEW_PRIVS");
        return false;
    }
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("without_io_uring: PR_SET_SECCOMP");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: without_io_uring PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    if (!RefuseIoUring()) {
        return 1;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "without_io_uring: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
