// Reentry points: every place where a call of the module can run Python code (a signal check, a
// conversion, a truth test, a step of a caller's iterator, a call, a dict merge, copy, update or
// lookup that compares caller keys, a comparison, an attribute lookup, the release of an object
// a caller can reach). Whatever runs there can change, free or replace anything the caller can
// reach, or let another thread do so: nothing read before a reentry point (a length, an item, a
// borrowed reference, a str's data pointer, a looked-up value) is used after it.
//
// Each point is written as SYNTHETIC_REENTRY("what runs"). In the release build the macro is
// nothing. A build configured with SYNTHETIC_REENTRY_HOOK (a test build only:
// tests/test_reentry_points.py) calls the hook that `_set_reentry_hook(callable)` installs at
// every point it reaches, with the point's name, so that a test can run hostile code at the
// N-th point of a call for every N; a new point joins that sweep by itself. The setter is a
// static method of the functions' type (type(synthetic._ok)._set_reentry_hook), so that the
// module's namespace is the same in every build.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace synthetic {

#ifdef SYNTHETIC_REENTRY_HOOK

// The installed hook (strong), and whether it is running now: a point reached while it runs,
// in its own thread or in another that it lets run, does not call it again.
struct ReentryHook {
    PyObject* callable;
    bool running;
};
inline ReentryHook reentry_hook;

// Calls the hook with the point's name. A pending exception is put aside for the hook and put
// back afterwards; an exception of the hook's own is reported as unraisable.
inline void reach_reentry_point(const char* what) {
    if (reentry_hook.callable == nullptr || reentry_hook.running) return;
    reentry_hook.running = true;
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* hook = Py_NewRef(reentry_hook.callable);
    PyObject* result = PyObject_CallFunction(hook, "s", what);
    if (result == nullptr) {
        PyErr_WriteUnraisable(hook);
    } else {
        Py_DECREF(result);
    }
    Py_DECREF(hook);
    PyErr_SetRaisedException(pending);
    reentry_hook.running = false;
}

// _set_reentry_hook(callable or None): installs the hook; None removes it.
inline PyObject* set_reentry_hook(PyObject* /*unused*/, PyObject* callable) {
    PyObject* old = reentry_hook.callable;
    reentry_hook.callable = callable == Py_None ? nullptr : Py_NewRef(callable);
    Py_XDECREF(old);
    Py_RETURN_NONE;
}

#define SYNTHETIC_REENTRY(what) ::synthetic::reach_reentry_point(what)

#else

#define SYNTHETIC_REENTRY(what) static_cast<void>(0)

#endif

}  // namespace synthetic
