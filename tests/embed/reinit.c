/* An embedding host that runs a script in several interpreters one after another in the same
 * process: Py_Initialize, the script, Py_FinalizeEx, and again.
 *
 *   reinit SCRIPT ROUNDS
 *
 * Exits 0 when every round ran the script without an exception and finalised cleanly. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s SCRIPT ROUNDS\n", argv[0]);
        return 64;
    }
    int rounds = atoi(argv[2]);
    for (int round = 0; round < rounds; ++round) {
        Py_Initialize();
        if (PyRun_SimpleString(argv[1]) != 0) {
            fprintf(stderr, "round %d: the script failed\n", round);
            return 1;
        }
        if (Py_FinalizeEx() < 0) {
            fprintf(stderr, "round %d: finalisation failed\n", round);
            return 2;
        }
    }
    return 0;
}
