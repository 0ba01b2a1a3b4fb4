// The lookup of a module-level name at call time, as a function's body makes it: the module's
// namespace, then the builtins.
#pragma once

#include "binding.h"
#include "process_state.h"

namespace synthetic {
namespace {

// Looks a module-level name up at the moment of use: the module namespace, then the builtins.
Ref resolve(SyntheticFunction* fn, PyObject* name) {
    // Held for the lookup, which may run a colliding key's __eq__.
    Ref globals = Ref::xnew_ref(fn->globals);
    if (globals) {
        SYNTHETIC_REENTRY("lookup");
        PyObject* found = PyDict_GetItemWithError(globals.get(), name);
        if (found != nullptr) return Ref::xnew_ref(found);
        if (PyErr_Occurred()) return {};
    }
    SYNTHETIC_REENTRY("lookup");
    PyObject* builtin = PyDict_GetItemWithError(process.builtins, name);
    if (builtin != nullptr) return Ref::xnew_ref(builtin);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

}  // namespace
}  // namespace synthetic
