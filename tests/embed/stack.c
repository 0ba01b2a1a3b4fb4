/* An embedding host that runs Python code where a thread's stack is not what glibc last read:
 *
 *   stack burn SETUP KIB SCRIPT     runs SETUP, then SCRIPT from a C frame KIB KiB further down
 *                                   the main thread's stack
 *   stack context SETUP KIB SCRIPT  runs SETUP, then SCRIPT, on a stack of KIB KiB of its own
 *                                   (makecontext), outside the main thread's
 *   stack above SETUP KIB SCRIPT    the same on a stack mapped above the main thread's stack's
 *                                   top
 *   stack thread SETUP KIB SCRIPT   runs SETUP, then SCRIPT in a thread of its own, on a stack of
 *                                   KIB KiB mapped 32 MiB below the main thread's frame: where
 *                                   the main thread's stack would lie under a larger limit
 *
 * Exits 0 when both ran without an exception and the interpreter finalised cleanly. A mode that
 * cannot map its stack prints a line "SKIP" and why, and exits 0 before it runs either. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

static const char *setup, *script;
static int failed;

static void run_script(void) {
    failed = PyRun_SimpleString(script) != 0;
}

static void run_both(void) {
    if (PyRun_SimpleString(setup) != 0) {
        fprintf(stderr, "the setup failed\n");
        failed = 1;
        return;
    }
    run_script();
}

/* Each level holds 4 KiB of its own, written so that the compiler keeps it, until a level lies
 * below `burn_floor`. */
static uintptr_t burn_floor;

static void burn(void) {
    volatile char block[4096];
    memset((char *)block, 1, sizeof block);
    if ((uintptr_t)block > burn_floor) {
        burn();
    } else {
        run_script();
    }
    block[0] = block[sizeof block - 1];
}

static void *run_in_thread(void *unused) {
    (void)unused;
    PyGILState_STATE gil = PyGILState_Ensure();
    run_script();
    PyGILState_Release(gil);
    return NULL;
}

/* The top of the main thread's stack mapping, from /proc/self/maps (0 when not found). */
static uintptr_t main_stack_top(void) {
    FILE *maps = fopen("/proc/self/maps", "r");
    char line[4096];
    unsigned long low, high;
    uintptr_t top = 0;
    while (maps != NULL && fgets(line, sizeof line, maps) != NULL) {
        if (strstr(line, "[stack]") != NULL && sscanf(line, "%lx-%lx", &low, &high) == 2) {
            top = high;
        }
    }
    if (maps != NULL) fclose(maps);
    return top;
}

/* `size` bytes mapped at `at` exactly, and at no other address (NULL when that range is taken or
 * beyond the address space). */
static void *map_at(uintptr_t at, size_t size) {
    void *mapped = mmap((void *)at, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapped == MAP_FAILED) return NULL;
    if ((uintptr_t)mapped != at) {
        munmap(mapped, size);
        return NULL;
    }
    return mapped;
}

static ucontext_t caller, callee;

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s burn|context|above|thread SETUP KIB SCRIPT\n", argv[0]);
        return 64;
    }
    int kib = atoi(argv[3]);
    size_t size = (size_t)kib * 1024;
    setup = argv[2];
    script = argv[4];
    void *mapped = NULL;
    if (strcmp(argv[1], "above") == 0) {
        /* The first free range a MiB or more above the top, up to 64 MiB above it. */
        uintptr_t top = main_stack_top();
        for (uintptr_t at = top + (1 << 20); top != 0 && mapped == NULL && at < top + (64 << 20);
             at += 1 << 20) {
            mapped = map_at(at, size);
        }
    } else if (strcmp(argv[1], "thread") == 0) {
        uintptr_t frame = (uintptr_t)__builtin_frame_address(0);
        mapped = map_at((frame & ~(uintptr_t)0xfffff) - ((uintptr_t)32 << 20), size);
    }
    if (mapped == NULL && (strcmp(argv[1], "above") == 0 || strcmp(argv[1], "thread") == 0)) {
        printf("SKIP no free range for the %s stack: %s\n", argv[1], strerror(errno));
        return 0;
    }
    Py_Initialize();
    if (strcmp(argv[1], "burn") == 0) {
        if (PyRun_SimpleString(setup) != 0) {
            fprintf(stderr, "the setup failed\n");
            return 1;
        }
        burn_floor = (uintptr_t)__builtin_frame_address(0) - (uintptr_t)kib * 1024;
        burn();
    } else if (strcmp(argv[1], "thread") == 0) {
        if (PyRun_SimpleString(setup) != 0) {
            fprintf(stderr, "the setup failed\n");
            return 1;
        }
        pthread_attr_t attr;
        pthread_t thread;
        int started = -1;
        if (pthread_attr_init(&attr) != 0) return 3;
        if (pthread_attr_setstack(&attr, mapped, size) == 0) {
            Py_BEGIN_ALLOW_THREADS
            started = pthread_create(&thread, &attr, run_in_thread, NULL);
            if (started == 0) pthread_join(thread, NULL);
            Py_END_ALLOW_THREADS
        }
        pthread_attr_destroy(&attr);
        if (started != 0) return 3;
    } else {
        void *stack = mapped != NULL ? mapped : malloc(size);
        if (stack == NULL || getcontext(&callee) != 0) return 3;
        callee.uc_stack.ss_sp = stack;
        callee.uc_stack.ss_size = size;
        callee.uc_link = &caller;
        makecontext(&callee, run_both, 0);
        if (swapcontext(&caller, &callee) != 0) return 3;
        if (mapped == NULL) free(stack);
    }
    if (failed) {
        fprintf(stderr, "the script failed\n");
        return 1;
    }
    int finalized = Py_FinalizeEx();
    if (mapped != NULL) munmap(mapped, size);
    return finalized < 0 ? 2 : 0;
}
