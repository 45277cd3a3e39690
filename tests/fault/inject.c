// SPDX-License-Identifier: MIT
/*
 * Fault injection for the tests, loaded into a program with LD_PRELOAD.
 *
 * It stands in front of the libc calls that the programs make on files
 * (and, in a build without AddressSanitizer, in front of malloc, calloc and
 * realloc), counts every call per function and can make one chosen call
 * fail, come back short or empty, stop and wait for a signal, or kill the
 * process; it can also make time run fast for the program:
 *
 *   CIPHERFILE_FAULT_COUNT=FILE  at exit, append "function count" to FILE
 *                                for each function that was called
 *   CIPHERFILE_FAULT=F:N:ACTION  the Nth call of function F does ACTION
 *                                (several faults: F:N:ACTION,G:M:ACTION,
 *                                up to four; F:N+:ACTION for the Nth call
 *                                and every one after it):
 *                                an errno name (the call fails with it; an
 *                                allocation gives NULL), "short" or "zero"
 *                                (reads and writes), "pause" (wait for a
 *                                signal, then run) or "kill" (SIGKILL to
 *                                the process, before the call is made),
 *                                "stall" (the calling thread sleeps 12 s,
 *                                whatever signals come, then the call
 *                                runs),
 *                                "exit:1:pause" stops the process as it
 *                                ends, after its own exit handlers
 *   CIPHERFILE_FAULT=F@NAME:N:ACTION
 *                                the same, for the Nth call of F that names
 *                                NAME: one of its paths (both of a link or a
 *                                rename) ends in that entry, as "x.key" and
 *                                "sub/x.key" do; only for the functions that
 *                                take paths. NAME has no '/' and no ':'.
 *                                open@O_TMPFILE and openat@O_TMPFILE pick
 *                                the opens that ask for an unnamed file, as
 *                                if that were one of their paths (so that a
 *                                file system without them can be played:
 *                                openat@O_TMPFILE:1+:EOPNOTSUPP)
 *   CIPHERFILE_FAULT_PAUSED=FILE the pause writes the process id there;
 *                                a stall too, and into FILE.over when it
 *                                is over
 *   CIPHERFILE_FAULT_LOG=FILE    append "function N action" for each fault
 *                                that really took effect
 *   CIPHERFILE_FAULT_TRACE=FILE  append a line for each call that opens,
 *                                writes, flushes, links, renames or removes
 *                                a file, once it returned (see trace below)
 *   CIPHERFILE_FAULT_CLOCK=fast  time runs fast for the program: each of
 *                                its sleeps (nanosleep) lasts a thousandth
 *                                of what it asks, and its monotonic clock
 *                                (clock_gettime of CLOCK_MONOTONIC) runs on
 *                                by the whole of it, so that a wait of
 *                                seconds, napping until the clock says it is
 *                                over, ends in a moment as it would have at
 *                                its bound (see the clock below)
 *
 * Calls are counted under one name per function: open64 as open, openat64
 * as openat, fstat64 as fstat, fstatat64 as fstatat, lseek64 as lseek,
 * pread64 as pread, ftruncate64 as ftruncate, fcntl64 as fcntl, and the _FORTIFY_SOURCE entry
 * points (__open_2, __read_chk, ...) as the call they check.
 *
 * Only calls that reach libc through the dynamic symbol table are seen:
 * libc's own internal calls (stdio's writes, fopen's open, getentropy's
 * getrandom) never pass through here. The library's own I/O uses raw system
 * calls so that it neither counts nor fails itself.
 *
 * Allocations are the exception: libc routes its own through the symbol
 * table so that a program may replace malloc, and the dynamic loader uses
 * the program's malloc once it is loaded, so the counts of malloc include
 * start-up and stdio. The wrappers hand the calls to __libc_malloc and its
 * kin; an allocation made while this library itself is at work (dlsym looks
 * up a symbol, say) is neither counted nor failed. AddressSanitizer brings
 * an allocator of its own, which these wrappers would bypass: a build with
 * it has none (CIPHERFILE_INJECT_ALLOCATIONS is left undefined).
 */
#undef _FORTIFY_SOURCE
#ifdef _FILE_OFFSET_BITS
#error "build without _FILE_OFFSET_BITS: each wrapper must define the symbol it is named after"
#endif
#if defined(CIPHERFILE_INJECT_ALLOCATIONS) && defined(__SANITIZE_ADDRESS__)
#error "AddressSanitizer's allocator and the allocation wrappers exclude each other"
#endif
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* The functions, by the name they are counted and chosen under. */
enum fn {
    F_open, F_openat, F_read, F_pread, F_write, F_close, F_fstat, F_fstatat, F_lseek, F_linkat,
    F_rename, F_renameat, F_renameat2, F_fchmod, F_unlinkat, F_flock, F_getrandom, F_faccessat,
    F_ftruncate, F_getentropy, F_fsync, F_fdatasync, F_sync_file_range, F_syncfs, F_fsetxattr, F_fgetxattr,
    F_getxattr, F_lgetxattr, F_fcntl, F_statx, F_name_to_handle_at, F_malloc, F_calloc, F_realloc,
    F_COUNT
};

static const char* const fn_names[F_COUNT] = {
    "open", "openat", "read", "pread", "write", "close", "fstat", "fstatat", "lseek", "linkat",
    "rename", "renameat", "renameat2", "fchmod", "unlinkat", "flock", "getrandom", "faccessat",
    "ftruncate", "getentropy", "fsync", "fdatasync", "sync_file_range", "syncfs", "fsetxattr", "fgetxattr",
    "getxattr", "lgetxattr", "fcntl", "statx", "name_to_handle_at", "malloc", "calloc", "realloc",
};

/* Other names a fault may be given under. */
static const struct {
    const char* name;
    enum fn fn;
} fn_aliases[] = {
    {"open64", F_open},   {"openat64", F_openat},     {"fstat64", F_fstat},  {"fstatat64", F_fstatat},
    {"newfstatat", F_fstatat}, {"lseek64", F_lseek},   {"pread64", F_pread},  {"ftruncate64", F_ftruncate},
    {"fcntl64", F_fcntl},
};

#define ERRNO_ENTRY(e) {#e, e}
static const struct {
    const char* name;
    int value;
} errno_names[] = {
    ERRNO_ENTRY(EIO),    ERRNO_ENTRY(ENOSPC), ERRNO_ENTRY(EINTR),      ERRNO_ENTRY(EACCES), ERRNO_ENTRY(EPERM),
    ERRNO_ENTRY(EMFILE), ERRNO_ENTRY(ENOENT), ERRNO_ENTRY(EEXIST),     ERRNO_ENTRY(EINVAL), ERRNO_ENTRY(EXDEV),
    ERRNO_ENTRY(EOPNOTSUPP), ERRNO_ENTRY(ENOSYS), ERRNO_ENTRY(EAGAIN), ERRNO_ENTRY(ENOLCK), ERRNO_ENTRY(EBADF),
    ERRNO_ENTRY(EROFS),  ERRNO_ENTRY(EFBIG),  ERRNO_ENTRY(ESPIPE), ERRNO_ENTRY(ENOMEM), ERRNO_ENTRY(EDQUOT),
    ERRNO_ENTRY(ENOTSUP), ERRNO_ENTRY(ENODATA), ERRNO_ENTRY(ERANGE),
};

/* Not a function: the end of the process, where it may only be paused. */
#define F_EXIT ((int)F_COUNT)

enum action { A_PASS, A_ERRNO, A_SHORT, A_ZERO, A_PAUSE, A_STALL, A_KILL };

#define PATH_CAPACITY 4096

#define MAX_FAULTS 4

struct fault {
    int fn; /* -1: no fault */
    char name[PATH_CAPACITY]; /* "": any call of fn counts towards nth */
    unsigned long named_calls; /* calls of fn that named `name` */
    unsigned long nth;
    int onward; /* "F:N+:ACTION": the Nth call and every one after it */
    enum action action;
    int error;
    char action_name[16];
};

/* Read once, before the first counted call. */
static struct {
    struct fault faults[MAX_FAULTS];
    int fault_count;
    int fast_clock;
    char count_path[PATH_CAPACITY];
    char log_path[PATH_CAPACITY];
    char paused_path[PATH_CAPACITY];
    char trace_path[PATH_CAPACITY];
    pid_t pid;
} config;

static unsigned long counts[F_COUNT];
static int init_state; /* 0 not read, 1 being read, 2 ready */
static int counts_written;

/* Nonzero while this thread is inside the library's own work, whose
   allocations (dlsym's, stdio's in snprintf) pass uncounted. Initial-exec,
   so that reaching it never allocates. */
static _Thread_local int busy __attribute__((tls_model("initial-exec")));

/* ---- the library's own I/O, by raw system calls ---- */

static void raw_write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        const long n = syscall(SYS_write, fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= (size_t)n;
    }
}

static void raw_append(const char* path, const char* text) {
    const int saved = errno;
    const long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        raw_write_all((int)fd, text, strlen(text));
        syscall(SYS_close, fd);
    }
    errno = saved;
}

/* Writes the file whole under a temporary name and renames it into place,
   so that whoever waits for it never reads it half written. */
static void raw_replace(const char* path, const char* text) {
    const int saved = errno;
    char temporary[PATH_CAPACITY + 8];
    snprintf(temporary, sizeof temporary, "%s.part", path);
    const long fd = syscall(SYS_openat, AT_FDCWD, temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        raw_write_all((int)fd, text, strlen(text));
        syscall(SYS_close, fd);
        syscall(SYS_renameat, AT_FDCWD, temporary, AT_FDCWD, path);
    }
    errno = saved;
}

static void die(const char* what, const char* value) {
    ++busy;
    char message[PATH_CAPACITY + 128];
    snprintf(message, sizeof message, "cipherfile_inject: %s: %s\n", what, value ? value : "");
    raw_write_all(2, message, strlen(message));
    _exit(125);
}

/* ---- configuration ---- */

static void copy_path(char* to, const char* name) {
    const char* value = getenv(name);
    if (!value || !*value) return;
    if (strlen(value) >= PATH_CAPACITY) die("path too long", name);
    strcpy(to, value);
}

static int lookup_fn(const char* name, size_t length) {
    for (int i = 0; i < F_COUNT; ++i)
        if (strlen(fn_names[i]) == length && strncmp(fn_names[i], name, length) == 0) return i;
    for (size_t i = 0; i < sizeof fn_aliases / sizeof fn_aliases[0]; ++i)
        if (strlen(fn_aliases[i].name) == length && strncmp(fn_aliases[i].name, name, length) == 0)
            return (int)fn_aliases[i].fn;
    return -1;
}

/* The functions that take paths, whose calls a fault may pick by a name. */
static int takes_paths(int f) {
    switch (f) {
    case F_open: case F_openat: case F_fstatat: case F_linkat: case F_rename: case F_renameat: case F_renameat2:
    case F_unlinkat: case F_faccessat:
        return 1;
    default:
        return 0;
    }
}

/* "function:N:action" or "function@name:N:action" */
static void parse_fault(const char* chosen, struct fault* fault) {
    const char* first = strchr(chosen, ':');
    const char* second = first ? strchr(first + 1, ':') : NULL;
    if (!second) die("CIPHERFILE_FAULT is not function:N:action", chosen);

    const char* at = memchr(chosen, '@', (size_t)(first - chosen));
    const size_t fn_length = (size_t)((at ? at : first) - chosen);
    fault->fn = fn_length == 4 && strncmp(chosen, "exit", 4) == 0 ? F_EXIT : lookup_fn(chosen, fn_length);
    if (fault->fn < 0) die("CIPHERFILE_FAULT names no function this library counts", chosen);
    if (at) {
        const size_t length = (size_t)(first - at - 1);
        if (length == 0 || length >= sizeof fault->name || memchr(at + 1, '/', length))
            die("CIPHERFILE_FAULT needs an entry name, without '/', after @", chosen);
        if (!takes_paths(fault->fn))
            die("CIPHERFILE_FAULT picks by a name the calls of a function without paths", chosen);
        memcpy(fault->name, at + 1, length);
        fault->name[length] = '\0';
    }
#ifndef CIPHERFILE_INJECT_ALLOCATIONS
    if (fault->fn == F_malloc || fault->fn == F_calloc || fault->fn == F_realloc)
        die("allocations are not counted in a build with AddressSanitizer", chosen);
#endif

    unsigned long nth = 0;
    const char* p = first + 1;
    for (; p < second && *p >= '0' && *p <= '9'; ++p) {
        if (nth > 1000000000UL) die("CIPHERFILE_FAULT call number too large", chosen);
        nth = nth * 10 + (unsigned long)(*p - '0');
    }
    if (p + 1 == second && *p == '+') {
        fault->onward = 1;
        ++p;
    }
    if (p != second || nth == 0) die("CIPHERFILE_FAULT call number must be 1 or more", chosen);
    fault->nth = nth;

    const char* action = second + 1;
    if (strlen(action) >= sizeof fault->action_name) die("CIPHERFILE_FAULT has an unknown action", chosen);
    strcpy(fault->action_name, action);
    if (strcmp(action, "short") == 0) {
        fault->action = A_SHORT;
    } else if (strcmp(action, "zero") == 0) {
        fault->action = A_ZERO;
    } else if (strcmp(action, "pause") == 0) {
        fault->action = A_PAUSE;
        if (fault->fn == F_EXIT && nth != 1) die("the process ends once: exit:1:pause", chosen);
    } else if (strcmp(action, "stall") == 0 && fault->fn != F_EXIT) {
        fault->action = A_STALL;
    } else if (strcmp(action, "kill") == 0) {
        fault->action = A_KILL;
    } else if (fault->fn == F_EXIT) {
        die("the end of the process can only be paused at: exit:1:pause", chosen);
    } else {
        fault->action = A_PASS;
        for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; ++i)
            if (strcmp(errno_names[i].name, action) == 0) {
                fault->action = A_ERRNO;
                fault->error = errno_names[i].value;
            }
        if (fault->action != A_ERRNO) die("CIPHERFILE_FAULT has an unknown action", chosen);
    }
}

/* "function:N:action", or several of them separated by commas. */
static void parse_faults(const char* chosen) {
    const char* at = chosen;
    for (;;) {
        if (config.fault_count == MAX_FAULTS) die("CIPHERFILE_FAULT has more faults than", "four");
        const char* end = strchr(at, ',');
        const size_t length = end ? (size_t)(end - at) : strlen(at);
        char one[128];
        if (length >= sizeof one) die("CIPHERFILE_FAULT has a fault too long", chosen);
        memcpy(one, at, length);
        one[length] = 0;
        parse_fault(one, &config.faults[config.fault_count++]);
        if (!end) return;
        at = end + 1;
    }
}

static void load_config(void) {
    config.pid = getpid();
    copy_path(config.count_path, "CIPHERFILE_FAULT_COUNT");
    copy_path(config.log_path, "CIPHERFILE_FAULT_LOG");
    copy_path(config.paused_path, "CIPHERFILE_FAULT_PAUSED");
    copy_path(config.trace_path, "CIPHERFILE_FAULT_TRACE");
    const char* clock = getenv("CIPHERFILE_FAULT_CLOCK");
    if (clock && *clock) {
        if (strcmp(clock, "fast") != 0) die("CIPHERFILE_FAULT_CLOCK is not \"fast\"", clock);
        config.fast_clock = 1;
    }
    const char* chosen = getenv("CIPHERFILE_FAULT");
    if (chosen && *chosen) parse_faults(chosen);
}

/* The constructor reads the configuration, but another library's
   constructor may make a call before it runs: the first call reads it then. */
static void ensure_init(void) {
    if (__atomic_load_n(&init_state, __ATOMIC_ACQUIRE) == 2) return;
    int expected = 0;
    if (__atomic_compare_exchange_n(&init_state, &expected, 1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        ++busy;
        load_config();
        --busy;
        __atomic_store_n(&init_state, 2, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&init_state, __ATOMIC_ACQUIRE) != 2) sched_yield();
}

/* ---- the counts at exit ---- */

static void write_counts(void) {
    if (!config.count_path[0]) return;
    if (__atomic_exchange_n(&counts_written, 1, __ATOMIC_ACQ_REL)) return;
    /* A child forked without exec has a copy of the counts: only the
       process that read the configuration reports them. */
    if (getpid() != config.pid) return;
    ++busy;
    char text[F_COUNT * 48] = "";
    size_t used = 0;
    for (int i = 0; i < F_COUNT; ++i) {
        const unsigned long n = __atomic_load_n(&counts[i], __ATOMIC_RELAXED);
        if (n == 0) continue;
        const int w = snprintf(text + used, sizeof text - used, "%s %lu\n", fn_names[i], n);
        if (w > 0) used += (size_t)w;
    }
    if (used > 0) raw_append(config.count_path, text);
    --busy;
}

static void counts_at_exit(void) { write_counts(); }

__attribute__((constructor)) static void inject_init(void) {
    ensure_init();
    if (config.count_path[0]) atexit(counts_at_exit);
}

static void pause_here(void);

/* Runs after the program's exit handlers and static destructors. */
__attribute__((destructor)) static void inject_fini(void) {
    write_counts();
    int paused_at_exit = 0;
    for (int i = 0; i < config.fault_count; ++i)
        paused_at_exit |= config.faults[i].fn == F_EXIT && config.faults[i].action == A_PAUSE;
    if (paused_at_exit && getpid() == config.pid) {
        if (config.log_path[0]) {
            ++busy;
            raw_append(config.log_path, "exit 1 pause\n");
            --busy;
        }
        pause_here();
    }
}

/* ---- the faults ---- */

/* The fault that the current call of this thread does. */
static _Thread_local const struct fault* hit __attribute__((tls_model("initial-exec")));

static void note_injected(enum fn f, unsigned long nth) {
    if (!config.log_path[0]) return;
    ++busy;
    char line[96];
    snprintf(line, sizeof line, "%s %lu %s\n", fn_names[f], nth, hit->action_name);
    raw_append(config.log_path, line);
    --busy;
}

/* The log line is on disk before the process dies: whoever reads the log
   learns that the kill came from here. */
static void kill_here(enum fn f, unsigned long nth) {
    note_injected(f, nth);
    syscall(SYS_kill, (long)getpid(), (long)SIGKILL);
    die("SIGKILL did not end the process at", fn_names[f]);
}

static int signal_pending(void) {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && !sigisemptyset(&pending);
}

/* Tells where it stopped, then waits up to 10 s for a signal: one that
   kills ends the process here; one that is caught or blocked ends the wait,
   and the call then runs. This wait, and a stall's, keep real time by raw
   system calls, whatever the program's clock does. */
static void pause_here(void) {
    const int saved = errno;
    if (config.paused_path[0]) {
        char pid[32];
        snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
        raw_replace(config.paused_path, pid);
    }
    struct timespec start, now;
    syscall(SYS_clock_gettime, (long)CLOCK_MONOTONIC, &start);
    for (;;) {
        if (signal_pending()) break;
        syscall(SYS_clock_gettime, (long)CLOCK_MONOTONIC, &now);
        const long long waited_ns =
            (long long)(now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
        if (waited_ns >= 10LL * 1000000000LL) break;
        const struct timespec step = {0, 2 * 1000 * 1000};
        if (syscall(SYS_nanosleep, &step, NULL) != 0 && errno == EINTR) break;
    }
    errno = saved;
}

/* Tells where it stalls, sleeps 12 s whatever signals come, and tells that
   the stall is over. */
static void stall_here(void) {
    const int saved = errno;
    char pid[32];
    snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
    if (config.paused_path[0]) raw_replace(config.paused_path, pid);
    struct timespec left = {12, 0};
    while (syscall(SYS_nanosleep, &left, &left) != 0 && errno == EINTR) {
    }
    if (config.paused_path[0]) {
        char over[PATH_CAPACITY + 8];
        snprintf(over, sizeof over, "%s.over", config.paused_path);
        raw_replace(over, pid);
    }
    errno = saved;
}

/* Whether the path ends in the entry the fault picks its calls by. */
static int names_entry(const struct fault* fault, const char* path) {
    if (!path) return 0;
    const char* slash = strrchr(path, '/');
    return strcmp(slash ? slash + 1 : path, fault->name) == 0;
}

/* Counts the call (whose paths are `path` and `other`, or NULL) and tells
   what it must do instead of its normal behaviour. A pause happens here;
   the call then goes on as usual. */
static enum action begin_named(enum fn f, const char* path, const char* other, unsigned long* nth) {
    ensure_init();
    *nth = __atomic_add_fetch(&counts[f], 1, __ATOMIC_RELAXED);
    hit = NULL;
    for (int i = 0; i < config.fault_count && !hit; ++i) {
        struct fault* fault = &config.faults[i];
        if (fault->fn != (int)f) continue;
        unsigned long n = *nth;
        if (fault->name[0]) {
            if (!names_entry(fault, path) && !names_entry(fault, other)) continue;
            n = __atomic_add_fetch(&fault->named_calls, 1, __ATOMIC_RELAXED);
        }
        if (n == fault->nth || (fault->onward && n > fault->nth)) {
            hit = fault;
            *nth = n;
        }
    }
    if (!hit) return A_PASS;
    if (hit->action == A_PAUSE) {
        note_injected(f, *nth);
        pause_here();
        return A_PASS;
    }
    if (hit->action == A_STALL) {
        note_injected(f, *nth);
        stall_here();
        return A_PASS;
    }
    if (hit->action == A_KILL) kill_here(f, *nth);
    return hit->action;
}

static enum action begin(enum fn f, unsigned long* nth) { return begin_named(f, NULL, NULL, nth); }

static int fail_with_errno(enum fn f, unsigned long nth) {
    note_injected(f, nth);
    errno = hit->error;
    return -1;
}

/* For the calls without short or empty forms: nonzero when the call must
   fail instead of running (errno is then set). must_fail_named for those
   that take paths. */
static int must_fail_named(enum fn f, const char* path, const char* other) {
    unsigned long nth;
    if (begin_named(f, path, other, &nth) != A_ERRNO) return 0;
    fail_with_errno(f, nth);
    return 1;
}

static int must_fail(enum fn f) { return must_fail_named(f, NULL, NULL); }

/* For reads and writes: nonzero when the call must not run and return
   *result instead; otherwise *count may have been halved. */
static int rw_fault(enum fn f, size_t* count, ssize_t* result) {
    unsigned long nth;
    switch (begin(f, &nth)) {
    case A_ERRNO:
        *result = fail_with_errno(f, nth);
        return 1;
    case A_ZERO:
        note_injected(f, nth);
        *result = 0;
        return 1;
    case A_SHORT:
        if (*count > 1) {
            note_injected(f, nth);
            *count /= 2;
        }
        return 0;
    default:
        return 0;
    }
}

/* ---- the trace ---- */

/* One line per call, appended once it returned:

     CALL OK FILE TYPE DIR NAME DIR2 NAME2 AT AT2 FLAGS

   OK is 1 when the call succeeded. Files and folders are given by inode
   number, so that a reader needs to follow no descriptor: FILE is the file
   of the descriptor argument (for open and openat: of the descriptor it
   returned) and TYPE its kind (f regular, d folder, o other, - none); DIR
   and NAME the first folder and name (DIR of AT_FDCWD: the working
   folder's), DIR2 and NAME2 the second (linkat, rename*); AT is the inode
   at NAME2 after the call (for unlinkat: at NAME before it), AT2 the one
   at NAME after it; FLAGS in hexadecimal. A missing name is "-"; spaces
   in names become "?". The stats are raw system calls: never counted. */

static unsigned long long inode_of_fd(int fd, char* type) {
    struct stat st;
    *type = '-';
    if (fd < 0 || syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH) != 0) return 0;
    *type = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : 'o';
    return (unsigned long long)st.st_ino;
}

static unsigned long long inode_at(int dir, const char* name) {
    struct stat st;
    if (!name || !*name || syscall(SYS_newfstatat, dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return (unsigned long long)st.st_ino;
}

static unsigned long long dir_inode(int dir) {
    char type;
    return dir == AT_FDCWD ? inode_at(AT_FDCWD, ".") : inode_of_fd(dir, &type);
}

static void trace_name(char* to, size_t capacity, const char* name) {
    if (!name || !*name) name = "-";
    size_t i = 0;
    for (; name[i] && i + 1 < capacity; ++i) to[i] = (name[i] == ' ' || name[i] == '\n') ? '?' : name[i];
    to[i] = 0;
}

static int tracing(void) {
    ensure_init();
    return config.trace_path[0] != 0;
}

static void trace(const char* call, long result, int fd, int dir, const char* name, int dir2, const char* name2,
                  unsigned long long at, unsigned long long at2, unsigned long flags) {
    const int saved = errno;
    ++busy;
    char type;
    const unsigned long long file = inode_of_fd(fd, &type);
    static _Thread_local char first[PATH_CAPACITY], second[PATH_CAPACITY], line[2 * PATH_CAPACITY + 256];
    trace_name(first, sizeof first, name);
    trace_name(second, sizeof second, name2);
    snprintf(line, sizeof line, "%s %d %llu %c %llu %s %llu %s %llu %llu %lx\n", call, result >= 0 ? 1 : 0, file, type,
             name ? dir_inode(dir) : 0ULL, first, name2 ? dir_inode(dir2) : 0ULL, second, at, at2, flags);
    raw_append(config.trace_path, line);
    --busy;
    errno = saved;
}

static int trace_open(const char* call, int result, int dir, const char* path, int flags) {
    if (tracing()) trace(call, result, result, dir, path, 0, NULL, 0, 0, (unsigned long)flags);
    return result;
}

static long trace_fd(const char* call, long result, int fd, unsigned long flags) {
    if (tracing()) trace(call, result, fd, 0, NULL, 0, NULL, 0, 0, flags);
    return result;
}

static int trace_move(const char* call, int result, int dir, const char* from, int dir2, const char* to,
                      unsigned long flags) {
    if (tracing()) trace(call, result, -1, dir, from, dir2, to, inode_at(dir2, to), inode_at(dir, from), flags);
    return result;
}

/* ---- the real functions ---- */

_Static_assert(sizeof(void*) == sizeof(void (*)(void)), "function and data pointers differ in size");

static void* resolve(const char* name) {
    ++busy;
    void* symbol = dlsym(RTLD_NEXT, name);
    --busy;
    if (!symbol) die("no next definition of", name);
    return symbol;
}

#define REAL(name, ret, params)                                                  \
    typedef ret(*name##_type) params;                                            \
    static name##_type name##_next;                                              \
    static name##_type real_##name(void) {                                       \
        name##_type fn = __atomic_load_n(&name##_next, __ATOMIC_ACQUIRE);        \
        if (!fn) {                                                               \
            void* symbol = resolve(#name);                                       \
            memcpy(&fn, &symbol, sizeof fn);                                     \
            __atomic_store_n(&name##_next, fn, __ATOMIC_RELEASE);                \
        }                                                                        \
        return fn;                                                               \
    }

REAL(open, int, (const char*, int, ...))
REAL(open64, int, (const char*, int, ...))
REAL(openat, int, (int, const char*, int, ...))
REAL(openat64, int, (int, const char*, int, ...))
REAL(__open_2, int, (const char*, int))
REAL(__open64_2, int, (const char*, int))
REAL(__openat_2, int, (int, const char*, int))
REAL(__openat64_2, int, (int, const char*, int))
REAL(read, ssize_t, (int, void*, size_t))
REAL(__read_chk, ssize_t, (int, void*, size_t, size_t))
REAL(pread, ssize_t, (int, void*, size_t, off_t))
REAL(pread64, ssize_t, (int, void*, size_t, off64_t))
REAL(__pread_chk, ssize_t, (int, void*, size_t, off_t, size_t))
REAL(__pread64_chk, ssize_t, (int, void*, size_t, off64_t, size_t))
REAL(write, ssize_t, (int, const void*, size_t))
REAL(close, int, (int))
REAL(fstat, int, (int, struct stat*))
REAL(fstat64, int, (int, struct stat64*))
REAL(fstatat, int, (int, const char*, struct stat*, int))
REAL(fstatat64, int, (int, const char*, struct stat64*, int))
REAL(lseek, off_t, (int, off_t, int))
REAL(lseek64, off64_t, (int, off64_t, int))
REAL(linkat, int, (int, const char*, int, const char*, int))
REAL(rename, int, (const char*, const char*))
REAL(renameat, int, (int, const char*, int, const char*))
REAL(renameat2, int, (int, const char*, int, const char*, unsigned int))
REAL(fchmod, int, (int, mode_t))
REAL(fcntl, int, (int, int, ...))
REAL(fcntl64, int, (int, int, ...))
REAL(unlinkat, int, (int, const char*, int))
REAL(flock, int, (int, int))
REAL(getrandom, ssize_t, (void*, size_t, unsigned int))
REAL(faccessat, int, (int, const char*, int, int))
REAL(ftruncate, int, (int, off_t))
REAL(ftruncate64, int, (int, off64_t))
REAL(getentropy, int, (void*, size_t))
REAL(fsync, int, (int))
REAL(fdatasync, int, (int))
REAL(sync_file_range, int, (int, off64_t, off64_t, unsigned int))
REAL(syncfs, int, (int))
REAL(fsetxattr, int, (int, const char*, const void*, size_t, int))
REAL(fgetxattr, ssize_t, (int, const char*, void*, size_t))
REAL(getxattr, ssize_t, (const char*, const char*, void*, size_t))
REAL(lgetxattr, ssize_t, (const char*, const char*, void*, size_t))
REAL(statx, int, (int, const char*, int, unsigned int, struct statx*))
REAL(name_to_handle_at, int, (int, const char*, struct file_handle*, int*, int))
REAL(clock_gettime, int, (clockid_t, struct timespec*))
REAL(nanosleep, int, (const struct timespec*, struct timespec*))

/* ---- the wrappers ---- */

/* The mode argument is there only when the flags create a file: O_CREAT,
   or O_TMPFILE (whose bits include O_DIRECTORY, hence the full compare). */
static int needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

#define MODE_ARGUMENT(flags, last)                \
    mode_t mode = 0;                              \
    if (needs_mode(flags)) {                      \
        va_list arguments;                        \
        va_start(arguments, last);                \
        mode = va_arg(arguments, mode_t);         \
        va_end(arguments);                        \
    }

/* The pseudo-path that the opens of an unnamed file name too. */
static const char* unnamed_marker(int flags) { return (flags & O_TMPFILE) == O_TMPFILE ? "O_TMPFILE" : NULL; }

EXPORT int open(const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, flags)
    if (must_fail_named(F_open, path, unnamed_marker(flags))) return -1;
    return trace_open("open", real_open()(path, flags, mode), AT_FDCWD, path, flags);
}

EXPORT int open64(const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, flags)
    if (must_fail_named(F_open, path, unnamed_marker(flags))) return -1;
    return trace_open("open", real_open64()(path, flags, mode), AT_FDCWD, path, flags);
}

EXPORT int openat(int dir, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, flags)
    if (must_fail_named(F_openat, path, unnamed_marker(flags))) return -1;
    return trace_open("openat", real_openat()(dir, path, flags, mode), dir, path, flags);
}

EXPORT int openat64(int dir, const char* path, int flags, ...) {
    MODE_ARGUMENT(flags, flags)
    if (must_fail_named(F_openat, path, unnamed_marker(flags))) return -1;
    return trace_open("openat", real_openat64()(dir, path, flags, mode), dir, path, flags);
}

/* What _FORTIFY_SOURCE builds call for an open without a mode. */
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dir, const char* path, int flags);
int __openat64_2(int dir, const char* path, int flags);

EXPORT int __open_2(const char* path, int flags) {
    if (must_fail_named(F_open, path, NULL)) return -1;
    return trace_open("open", real___open_2()(path, flags), AT_FDCWD, path, flags);
}

EXPORT int __open64_2(const char* path, int flags) {
    if (must_fail_named(F_open, path, NULL)) return -1;
    return trace_open("open", real___open64_2()(path, flags), AT_FDCWD, path, flags);
}

EXPORT int __openat_2(int dir, const char* path, int flags) {
    if (must_fail_named(F_openat, path, NULL)) return -1;
    return trace_open("openat", real___openat_2()(dir, path, flags), dir, path, flags);
}

EXPORT int __openat64_2(int dir, const char* path, int flags) {
    if (must_fail_named(F_openat, path, NULL)) return -1;
    return trace_open("openat", real___openat64_2()(dir, path, flags), dir, path, flags);
}

EXPORT ssize_t read(int fd, void* buffer, size_t count) {
    ssize_t result;
    if (rw_fault(F_read, &count, &result)) return result;
    return real_read()(fd, buffer, count);
}

EXPORT ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    ssize_t result;
    if (rw_fault(F_pread, &count, &result)) return result;
    return real_pread()(fd, buffer, count, offset);
}

EXPORT ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
    ssize_t result;
    if (rw_fault(F_pread, &count, &result)) return result;
    return real_pread64()(fd, buffer, count, offset);
}

/* The fortified reads: a count above the buffer's size goes to the real
   check unchanged, which stops the program as it would without us. */
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size);
ssize_t __pread_chk(int fd, void* buffer, size_t count, off_t offset, size_t size);
ssize_t __pread64_chk(int fd, void* buffer, size_t count, off64_t offset, size_t size);

EXPORT ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size) {
    size_t n = count;
    ssize_t result;
    if (rw_fault(F_read, &n, &result)) return result;
    return real___read_chk()(fd, buffer, count > size ? count : n, size);
}

EXPORT ssize_t __pread_chk(int fd, void* buffer, size_t count, off_t offset, size_t size) {
    size_t n = count;
    ssize_t result;
    if (rw_fault(F_pread, &n, &result)) return result;
    return real___pread_chk()(fd, buffer, count > size ? count : n, offset, size);
}

EXPORT ssize_t __pread64_chk(int fd, void* buffer, size_t count, off64_t offset, size_t size) {
    size_t n = count;
    ssize_t result;
    if (rw_fault(F_pread, &n, &result)) return result;
    return real___pread64_chk()(fd, buffer, count > size ? count : n, offset, size);
}

EXPORT ssize_t write(int fd, const void* buffer, size_t count) {
    ssize_t result;
    if (rw_fault(F_write, &count, &result)) return result;
    return (ssize_t)trace_fd("write", (long)real_write()(fd, buffer, count), fd, count);
}

/* Linux releases the descriptor even when close reports an error, so a
   failing close closes first. */
EXPORT int close(int fd) {
    unsigned long nth;
    const enum action action = begin(F_close, &nth);
    const int result = real_close()(fd);
    return action == A_ERRNO ? fail_with_errno(F_close, nth) : result;
}

EXPORT int fstat(int fd, struct stat* st) {
    if (must_fail(F_fstat)) return -1;
    return real_fstat()(fd, st);
}

EXPORT int fstat64(int fd, struct stat64* st) {
    if (must_fail(F_fstat)) return -1;
    return real_fstat64()(fd, st);
}

EXPORT int fstatat(int dir, const char* path, struct stat* st, int flags) {
    if (must_fail_named(F_fstatat, path, NULL)) return -1;
    return real_fstatat()(dir, path, st, flags);
}

EXPORT int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
    if (must_fail_named(F_fstatat, path, NULL)) return -1;
    return real_fstatat64()(dir, path, st, flags);
}

EXPORT off_t lseek(int fd, off_t offset, int whence) {
    if (must_fail(F_lseek)) return -1;
    return real_lseek()(fd, offset, whence);
}

EXPORT off64_t lseek64(int fd, off64_t offset, int whence) {
    if (must_fail(F_lseek)) return -1;
    return real_lseek64()(fd, offset, whence);
}

EXPORT int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    if (must_fail_named(F_linkat, from, to)) return -1;
    return trace_move("linkat", real_linkat()(from_dir, from, to_dir, to, flags), from_dir, from, to_dir, to,
                      (unsigned long)flags);
}

EXPORT int rename(const char* from, const char* to) {
    if (must_fail_named(F_rename, from, to)) return -1;
    return trace_move("rename", real_rename()(from, to), AT_FDCWD, from, AT_FDCWD, to, 0);
}

EXPORT int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (must_fail_named(F_renameat, from, to)) return -1;
    return trace_move("renameat", real_renameat()(from_dir, from, to_dir, to), from_dir, from, to_dir, to, 0);
}

EXPORT int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    if (must_fail_named(F_renameat2, from, to)) return -1;
    return trace_move("renameat2", real_renameat2()(from_dir, from, to_dir, to, flags), from_dir, from, to_dir, to,
                      flags);
}

EXPORT int fchmod(int fd, mode_t mode) {
    if (must_fail(F_fchmod)) return -1;
    return real_fchmod()(fd, mode);
}

/* The third argument is an int or a pointer: passed on as a word, as libc
   itself reads it. */
EXPORT int fcntl(int fd, int command, ...) {
    va_list ap;
    va_start(ap, command);
    void* argument = va_arg(ap, void*);
    va_end(ap);
    if (must_fail(F_fcntl)) return -1;
    return real_fcntl()(fd, command, argument);
}

EXPORT int fcntl64(int fd, int command, ...) {
    va_list ap;
    va_start(ap, command);
    void* argument = va_arg(ap, void*);
    va_end(ap);
    if (must_fail(F_fcntl)) return -1;
    return real_fcntl64()(fd, command, argument);
}

EXPORT int unlinkat(int dir, const char* path, int flags) {
    if (must_fail_named(F_unlinkat, path, NULL)) return -1;
    if (!tracing()) return real_unlinkat()(dir, path, flags);
    const unsigned long long was = inode_at(dir, path);
    const int result = real_unlinkat()(dir, path, flags);
    trace("unlinkat", result, -1, dir, path, 0, NULL, was, 0, (unsigned long)flags);
    return result;
}

EXPORT int flock(int fd, int operation) {
    if (must_fail(F_flock)) return -1;
    return real_flock()(fd, operation);
}

EXPORT ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    if (must_fail(F_getrandom)) return -1;
    return real_getrandom()(buffer, length, flags);
}

EXPORT int faccessat(int dir, const char* path, int mode, int flags) {
    if (must_fail_named(F_faccessat, path, NULL)) return -1;
    return real_faccessat()(dir, path, mode, flags);
}

EXPORT int ftruncate(int fd, off_t length) {
    if (must_fail(F_ftruncate)) return -1;
    return real_ftruncate()(fd, length);
}

EXPORT int ftruncate64(int fd, off64_t length) {
    if (must_fail(F_ftruncate)) return -1;
    return real_ftruncate64()(fd, length);
}

/* libcrypto seeds its random generator through getentropy. */
EXPORT int getentropy(void* buffer, size_t length) {
    if (must_fail(F_getentropy)) return -1;
    return real_getentropy()(buffer, length);
}

EXPORT int fsync(int fd) {
    if (must_fail(F_fsync)) return -1;
    return (int)trace_fd("fsync", real_fsync()(fd), fd, 0);
}

EXPORT int fdatasync(int fd) {
    if (must_fail(F_fdatasync)) return -1;
    return (int)trace_fd("fdatasync", real_fdatasync()(fd), fd, 0);
}

EXPORT int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
    if (must_fail(F_sync_file_range)) return -1;
    return (int)trace_fd("sync_file_range", real_sync_file_range()(fd, offset, length, flags), fd, flags);
}

EXPORT int syncfs(int fd) {
    if (must_fail(F_syncfs)) return -1;
    return (int)trace_fd("syncfs", real_syncfs()(fd), fd, 0);
}

/* The extended attributes: an errno such as ENOTSUP makes the file system
   look as if it had none. */
EXPORT int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    if (must_fail(F_fsetxattr)) return -1;
    return real_fsetxattr()(fd, name, value, size, flags);
}

EXPORT ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    if (must_fail(F_fgetxattr)) return -1;
    return real_fgetxattr()(fd, name, value, size);
}

EXPORT ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
    if (must_fail(F_getxattr)) return -1;
    return real_getxattr()(path, name, value, size);
}

EXPORT ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
    if (must_fail(F_lgetxattr)) return -1;
    return real_lgetxattr()(path, name, value, size);
}

EXPORT int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* st) {
    if (must_fail(F_statx)) return -1;
    return real_statx()(dir, path, flags, mask, st);
}

EXPORT int name_to_handle_at(int dir, const char* path, struct file_handle* handle, int* mount, int flags) {
    if (must_fail(F_name_to_handle_at)) return -1;
    return real_name_to_handle_at()(dir, path, handle, mount, flags);
}

/* ---- the clock ----

   With CIPHERFILE_FAULT_CLOCK=fast, a sleep of the program lasts a
   thousandth of what it asks, and its monotonic clock is then as far on as
   if it had lasted the whole: the clock stays the real one plus how much
   the sleeps were cut short, and never goes back. A wait that naps until
   the clock reaches its bound thus ends as it would at the bound, a
   thousand times sooner. libc's clock_gettime reads the vDSO's clock
   itself; a program reaches it, and this wrapper, through the symbol table.

   Only the program's own readings and naps change. Waits that the kernel
   times by the monotonic clock (a condition variable's timed wait, say) are
   not cut short, and one whose end was reckoned from a fast reading lasts
   longer by what the clock is ahead: the clock is for runs that end once
   their waits are over. Neither call is counted, and neither can be
   failed. */

#define FAST_CLOCK_FACTOR 1000

/* A sleep longer than this is not made fast (the nanoseconds of its length
   must fit a long long). */
#define FAST_SLEEP_MAX_SECONDS 1000000L

static long long clock_ahead_ns;

static long long ns_of(const struct timespec* t) { return (long long)t->tv_sec * 1000000000LL + t->tv_nsec; }

static struct timespec timespec_of(long long ns) {
    struct timespec t;
    t.tv_sec = (time_t)(ns / 1000000000LL);
    t.tv_nsec = (long)(ns % 1000000000LL);
    return t;
}

static int fast_clock(void) {
    ensure_init();
    return config.fast_clock;
}

EXPORT int clock_gettime(clockid_t clock, struct timespec* now) {
    const int result = real_clock_gettime()(clock, now);
    if (result != 0 || clock != CLOCK_MONOTONIC || !fast_clock()) return result;
    *now = timespec_of(ns_of(now) + __atomic_load_n(&clock_ahead_ns, __ATOMIC_RELAXED));
    return 0;
}

/* A sleep cut short by a signal has run the clock on by its share of the
   whole, and leaves the rest of the whole in *left. */
EXPORT int nanosleep(const struct timespec* asked, struct timespec* left) {
    if (!fast_clock() || !asked || asked->tv_sec < 0 || asked->tv_sec > FAST_SLEEP_MAX_SECONDS ||
        asked->tv_nsec < 0 || asked->tv_nsec >= 1000000000L)
        return real_nanosleep()(asked, left);
    const long long whole = ns_of(asked);
    const struct timespec cut = timespec_of(whole / FAST_CLOCK_FACTOR);
    struct timespec unslept = {0, 0};
    const int result = real_nanosleep()(&cut, &unslept);
    const long long slept = whole / FAST_CLOCK_FACTOR - (result == 0 ? 0 : ns_of(&unslept));
    const long long passed = result == 0 ? whole : slept * FAST_CLOCK_FACTOR;
    __atomic_add_fetch(&clock_ahead_ns, passed - slept, __ATOMIC_RELAXED);
    if (result != 0 && left) *left = timespec_of(whole - passed);
    return result;
}

#ifdef CIPHERFILE_INJECT_ALLOCATIONS

/* libc's own allocator under its other names: reaching it needs no dlsym,
   which itself allocates. free is not wrapped; what these give back is
   libc's, and libc's free takes it. */
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);

/* Nonzero when the allocation must give NULL (errno is then set). The
   library's own allocations, and any made before its configuration is read
   (ensure_init itself allocates nothing), pass uncounted. */
static int allocation_fails(enum fn f) {
    if (busy) return 0;
    ++busy;
    const int fail = must_fail(f);
    --busy;
    return fail;
}

EXPORT void* malloc(size_t size) {
    if (allocation_fails(F_malloc)) return NULL;
    return __libc_malloc(size);
}

EXPORT void* calloc(size_t count, size_t size) {
    if (allocation_fails(F_calloc)) return NULL;
    return __libc_calloc(count, size);
}

/* A failed realloc leaves the block as it was, as libc's does. */
EXPORT void* realloc(void* block, size_t size) {
    if (allocation_fails(F_realloc)) return NULL;
    return __libc_realloc(block, size);
}

#endif
