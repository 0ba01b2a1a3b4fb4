// What the synthetic module keeps for the life of its interpreter: the objects its parts share,
// the interned strings (interned.h), the function type and names, the records of the module
// surface. A payload's own constants are kept with the payload (filesystem.h).
//
// Lifetime: `process` is filled by the first import (module_create and module_exec) and only
// read afterwards. When the interpreter finalises, everything in it dies with the interpreter:
// an exit hook (Py_AtExit, which runs after finalisation and may not touch Python objects)
// forgets every pointer and record here and in the payloads' constants, so that an embedding
// host that initialises a new interpreter in the same process imports a fresh, working module
// (tests/test_embedding.py, test_each_new_interpreter_gets_a_fresh_working_module).
#pragma once

#include "interned.h"

#include <cstddef>
#include <cstdint>

namespace synthetic {

// Room for the module's functions; synthetic.cpp checks that its table fits.
inline constexpr size_t kMaxFunctions = 8;

struct ProcessState {
    bool constants_ready;
    InternedStrings interned;
    PyObject* zero;
    PyObject* sort_keys_kwnames;
    PyObject* any_fromlist;
    PyObject* command_result_fromlist;
    PyObject* builtins;  // the builtins module's namespace
    PyTypeObject* function_type;
    // The functions' names, interned from their records (kFunctions in synthetic.cpp, the one
    // place that spells them), in the records' order: the names the dispatcher looks up.
    PyObject* function_names[kMaxFunctions];

    // The two records of the module surface: the interpreter that first created the module,
    // and the module object once its execute step has begun (strong).
    bool interpreter_recorded;
    int64_t interpreter_id;
    PyObject* module;
};

inline ProcessState process;

namespace {
// The interned strings, read-only outside the import steps.
const InternedStrings& interned = process.interned;
}  // namespace

}  // namespace synthetic
