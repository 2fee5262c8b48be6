// SPDX-License-Identifier: BSD-2-Clause
// Preloaded into the program under test to see what it allocates itself:
//   ALLOC_LOG=PATH  the program's own calls of malloc, calloc and realloc
//                   (not the libraries') before its first read of descriptor
//                   0 are appended to PATH, one name a line.
// It replaces the allocator's entry points, so it cannot go where another
// allocator does (the sanitizers').
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {

// The program's own code: the executable segments of the main program.
uintptr_t programLo = 0;
uintptr_t programHi = 0;
bool readYet = false;

__attribute__((constructor)) void findProgram()
{
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *) {
            for (int i = 0; i < info->dlpi_phnum; i++) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X))
                    continue;
                programLo = info->dlpi_addr + ph.p_vaddr;
                programHi = programLo + ph.p_memsz;
            }
            return 1; // the first is the program itself
        },
        nullptr);
}

// No allocation and no dlsym here: the C library may call in from anywhere.
void noteAlloc(const char *what, void *caller)
{
    auto at = reinterpret_cast<uintptr_t>(caller);
    if (readYet || at < programLo || at >= programHi)
        return;
    static int nLogFD = -2;
    if (nLogFD == -2) {
        const char *path = getenv("ALLOC_LOG");
        nLogFD =
            path
                ? static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644))
                : -1;
    }
    if (nLogFD >= 0) {
        syscall(SYS_write, nLogFD, what, strlen(what));
        syscall(SYS_write, nLogFD, "\n", 1);
    }
}

} // namespace

extern "C" void *malloc(size_t n)
{
    noteAlloc("malloc", __builtin_return_address(0));
    return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t size)
{
    noteAlloc("calloc", __builtin_return_address(0));
    return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t n)
{
    noteAlloc("realloc", __builtin_return_address(0));
    return __libc_realloc(p, n);
}

extern "C" ssize_t read(int fd, void *data, size_t size)
{
    if (fd == 0)
        readYet = true;
    return syscall(SYS_read, fd, data, size);
}
