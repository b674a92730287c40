// Included ahead of every source by tools/check-darwin. The check compiles for macOS with glibc's
// headers in place of the SDK's, which the machine lacks; this file makes that stand-in honest in
// both directions:
// - what macOS has and glibc lacks (or spells differently) is declared here, from the documented
//   macOS interfaces, so that correct macOS code compiles;
// - what glibc has and macOS lacks is hidden or poisoned, so that a Linux-only call in shared code
//   fails the check instead of the first build on a Mac.
// glibc is used at its POSIX 2008 + BSD level (_DEFAULT_SOURCE, set on the command line), which
// already keeps the GNU-only names out (renameat2, pipe2, accept4, memfd_create, O_PATH ...).
#pragma once

// clang predefines these as nullability keywords on Apple targets; glibc uses the names for its
// own attribute macros.
#undef __nonnull
#undef __nullable

#ifdef LORN_DARWIN_LINK
// The names the objects ask the linker for (tools/check-darwin --objects, for tools/link-darwin).
// glibc's headers spell some C library entry points with glibc's own symbols; a Mac's headers
// name libSystem's. Only what the launcher's objects actually reference is mapped here, so that
// anything new shows up as an undefined symbol instead of being papered over.
//
// errno: glibc reads it through __errno_location(), libSystem through __error().
#define __errno_location __error
// glibc gives its C++ overloads of strchr, memchr, wcschr ... the C function's symbol as a bare
// asm label ("strchr"); a Mach-O label is taken as written, so the C prefix is added here, as the
// SDK's own labels carry it.
#define __asm(label) __asm__("_" label)
#include <sys/cdefs.h>
// glibc binds some POSIX functions to its own variants by an asm label made from the alias name
// (strerror_r -> __xpg_strerror_r, the XSI one). These redirections spell the alias through a
// macro expansion, so that the alias can be mapped to the libSystem name below.
#define LORN_LABEL_STRING(name) #name
#define LORN_LABEL(name) __ASMNAME(LORN_LABEL_STRING(name))
#undef __REDIRECT
#undef __REDIRECT_NTH
#undef __REDIRECT_NTHNL
#define __REDIRECT(name, proto, alias) name proto __asm__(LORN_LABEL(alias))
#define __REDIRECT_NTH(name, proto, alias) name proto __THROW __asm__(LORN_LABEL(alias))
#define __REDIRECT_NTHNL(name, proto, alias) name proto __THROWNL __asm__(LORN_LABEL(alias))
// libSystem's strerror_r is the XSI one (int result), which is what glibc's alias stands for.
#define __xpg_strerror_r strerror_r
#endif

// The C library headers go first, so that what follows can amend them and so that the C++
// library's using-declarations find FILE and friends as they would on macOS.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifdef LORN_DARWIN_LINK
#include <dirent.h>
#ifdef __cplusplus
extern "C" {
#endif
// libSystem's standard streams are __stdinp, __stdoutp and __stderrp; glibc's are stdin ...
extern FILE* __stdinp;
extern FILE* __stdoutp;
extern FILE* __stderrp;
#undef stdin
#undef stdout
#undef stderr
#define stdin __stdinp
#define stdout __stdoutp
#define stderr __stderrp
// Intel Macs keep the 32-bit-inode struct stat and DIR calls under the plain names for old
// programs; a program built for 10.6 or later (and so this one) binds the 64-bit-inode ones, whose
// symbols carry $INODE64. (Apple silicon has only the 64-bit ones, under the plain names.)
// Redeclared with the SDK's labels after glibc's declarations, before any use.
int stat(const char* path, struct stat* buf) __asm__("_stat$INODE64");
int fstat(int fd, struct stat* buf) __asm__("_fstat$INODE64");
int lstat(const char* path, struct stat* buf) __asm__("_lstat$INODE64");
int fstatat(int fd, const char* path, struct stat* buf, int flag) __asm__("_fstatat$INODE64");
DIR* opendir(const char* path) __asm__("_opendir$INODE64");
DIR* fdopendir(int fd) __asm__("_fdopendir$INODE64");
struct dirent* readdir(DIR* dir) __asm__("_readdir$INODE64");
#ifdef __cplusplus
}
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif
// <stdio.h> on macOS: the exclusive rename.
#define RENAME_SWAP 0x00000002
#define RENAME_EXCL 0x00000004
int renamex_np(const char* from, const char* to, unsigned int flags);
int renameatx_np(int fromfd, const char* from, int tofd, const char* to, unsigned int flags);
// <sys/socket.h> on macOS: the per-socket alternative to MSG_NOSIGNAL.
#define SO_NOSIGPIPE 0x1022
// <time.h> on macOS declares it by default; glibc only at the X/Open level.
char* strptime(const char* text, const char* format, struct tm* out);
// <pthread.h> on macOS: a wait with a relative limit (Asio's event on Apple platforms).
int pthread_cond_timedwait_relative_np(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                       const struct timespec* limit);
// <spawn.h> on macOS: every descriptor not named by a file action is closed in the child.
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
// <sys/socket.h> on macOS: sendfile, whose Linux namesake has another signature and header.
struct sf_hdtr;
int sendfile(int fd, int socket, off_t offset, off_t* len, struct sf_hdtr* headers, int flags);
// <fcntl.h> on macOS: the flush to the platters behind fsync.
#define F_FULLFSYNC 51
#define F_NOCACHE 48
#define F_RDAHEAD 45
#ifdef __cplusplus
}
#endif

// <dlfcn.h> on macOS has other values than glibc's, and code may rely on them.
#undef RTLD_LAZY
#undef RTLD_NOW
#undef RTLD_LOCAL
#undef RTLD_GLOBAL
#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_LOCAL 0x4
#define RTLD_GLOBAL 0x8

// macOS declares getentropy in <sys/random.h> only; glibc's <unistd.h> has it too. Under this name
// a call compiles only where the stand-in <sys/random.h> was included, as on a Mac.
#define getentropy getentropy_needs_sys_random_h

// macOS names the time stamps of struct stat st_atimespec, st_mtimespec, st_ctimespec; st_mtim is
// glibc's. (st_mtime stays usable on both.)
#define st_atimespec st_atim
#define st_mtimespec st_mtim
#define st_ctimespec st_ctim

// Constants glibc defines unconditionally and macOS does not have: code that uses them must test
// for them, as the listener and the client do.
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef MSG_NOSIGNAL
#undef MSG_MORE
#undef O_DIRECT
#undef O_NOATIME
#undef O_TMPFILE
#undef POSIX_FADV_NORMAL
#undef POSIX_FADV_RANDOM
#undef POSIX_FADV_SEQUENTIAL
#undef POSIX_FADV_WILLNEED
#undef POSIX_FADV_DONTNEED
#undef POSIX_FADV_NOREUSE
#undef CLOCK_BOOTTIME
#undef CLOCK_MONOTONIC_COARSE
#undef CLOCK_REALTIME_COARSE

// Functions and fields that glibc declares at this level (or that a GNU header would bring) and
// macOS lacks. Poisoned after the headers above, whose own macros may still mention them.
#pragma GCC poison renameat2 pipe2 accept4 dup3 posix_fadvise posix_fallocate fallocate
#pragma GCC poison sendfile64 getauxval memfd_create syncfs st_mtim st_atim st_ctim
#pragma GCC poison copy_file_range vmsplice statx getrandom prctl epoll_create
#pragma GCC poison epoll_create1 eventfd signalfd timerfd_create inotify_init inotify_init1
#pragma GCC poison sched_getcpu gettid mremap posix_spawn_file_actions_addclosefrom_np
