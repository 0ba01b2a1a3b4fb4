/* An embedding host that runs Python code where a thread's stack is not what glibc last read:
 *
 *   stack burn SETUP KIB SCRIPT     runs SETUP, then SCRIPT from a C frame KIB KiB further down
 *                                   the main thread's stack
 *   stack context SETUP KIB SCRIPT  runs SETUP, then SCRIPT, on a stack of KIB KiB of its own
 *                                   (makecontext), outside the main thread's
 *
 * Exits 0 when both ran without an exception and the interpreter finalised cleanly. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>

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

static ucontext_t caller, callee;

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s burn|context SETUP KIB SCRIPT\n", argv[0]);
        return 64;
    }
    int kib = atoi(argv[3]);
    setup = argv[2];
    script = argv[4];
    Py_Initialize();
    if (strcmp(argv[1], "burn") == 0) {
        if (PyRun_SimpleString(setup) != 0) {
            fprintf(stderr, "the setup failed\n");
            return 1;
        }
        burn_floor = (uintptr_t)__builtin_frame_address(0) - (uintptr_t)kib * 1024;
        burn();
    } else {
        size_t size = (size_t)kib * 1024;
        void *stack = malloc(size);
        if (stack == NULL || getcontext(&callee) != 0) return 3;
        callee.uc_stack.ss_sp = stack;
        callee.uc_stack.ss_size = size;
        callee.uc_link = &caller;
        makecontext(&callee, run_both, 0);
        if (swapcontext(&caller, &callee) != 0) return 3;
        free(stack);
    }
    if (failed) {
        fprintf(stderr, "the script failed\n");
        return 1;
    }
    return Py_FinalizeEx() < 0 ? 2 : 0;
}
