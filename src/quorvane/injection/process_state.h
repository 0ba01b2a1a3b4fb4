// What the synthetic module keeps for the life of its interpreter, in one place.
//
// Lifetime: `process` is filled by the first import (module_create and module_exec) and only
// read afterwards. When the interpreter finalises, everything in it dies with the interpreter:
// an exit hook (Py_AtExit, which runs after finalisation and may not touch Python objects)
// forgets every pointer and record here, so that an embedding host that initialises a new
// interpreter in the same process imports a fresh, working module (tests/test_embedding.py,
// test_each_new_interpreter_gets_a_fresh_working_module).
#pragma once

#include "handles.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace synthetic {

// The host module that defines CommandResult, imported from this module's package as
// `from ..provision.environment import CommandResult`: level 2 reaches the top package, so the
// relative name is the text after the full name's first dot.
inline constexpr char kEnvironmentModule[] = "quorvane.provision.environment";
inline constexpr int kEnvironmentLevel = 2;
// The length of the first dotted component of `name`. A plain loop: string_view::find compares
// memchr's pointer with null, which GCC's -fsanitize=undefined build refuses in a constant.
constexpr std::size_t first_component_length(const char* name) {
    std::size_t n = 0;
    while (name[n] != '.') ++n;
    return n;
}
inline constexpr const char* kEnvironmentRelative =
    kEnvironmentModule + first_component_length(kEnvironmentModule) + 1;
static_assert(std::string_view(kEnvironmentRelative) == "provision.environment");

// Every str the module makes once and interns, as (member, text); each member is named after
// its text. Keys of parameter mappings, names looked up at call time, payload literals.
#define SYNTHETIC_STRINGS(X)                                        \
    X(json, "json")                                                 \
    X(Any, "Any")                                                   \
    X(CommandResult, "CommandResult")                               \
    X(INVENTORY_PROBE, "INVENTORY_PROBE")                           \
    X(DMESG_XID_PROBE, "DMESG_XID_PROBE")                           \
    X(FILESYSTEM_PROBE, "FILESYSTEM_PROBE")                         \
    X(HEALTHY, "HEALTHY")                                           \
    X(dmesg, "dmesg")                                               \
    X(gpu_name, "gpu_name")                                         \
    X(gpu_count, "gpu_count")                                       \
    X(temperature_c, "temperature_c")                               \
    X(driver, "driver")                                             \
    X(xid_codes, "xid_codes")                                       \
    X(disk_free_gb, "disk_free_gb")                                 \
    X(disk_free_pct, "disk_free_pct")                               \
    X(gpu_count_delta, "gpu_count_delta")                           \
    X(disk_total_gb, "disk_total_gb")                               \
    X(inode_free_pct, "inode_free_pct")                             \
    X(bash, "bash")                                                 \
    X(dash_lc, "-lc")                                               \
    X(synthetic_injection, "<synthetic-injection>")                 \
    X(empty, "")                                                    \
    X(dumps, "dumps")                                               \
    X(sort_keys, "sort_keys")                                       \
    X(return_, "return")                                            \
    X(typing, "typing")                                             \
    X(quorvane_provision_environment, kEnvironmentModule)           \
    X(provision_environment, kEnvironmentRelative)                  \
    X(quorvane_injection_synthetic, "quorvane.injection.synthetic") \
    X(name, "name")                                                 \
    X(loader, "loader")                                             \
    X(origin, "origin")                                             \
    X(parent, "parent")                                             \
    X(submodule_search_locations, "submodule_search_locations")     \
    X(dunder_loader, "__loader__")                                  \
    X(dunder_file, "__file__")                                      \
    X(dunder_package, "__package__")                                \
    X(dunder_path, "__path__")                                      \
    X(dunder_name, "__name__")

// Room for the module's functions; synthetic.cpp checks that its table fits.
inline constexpr size_t kMaxFunctions = 8;

struct InternedStrings {
#define SYNTHETIC_MEMBER(member, text) PyObject* member;
    SYNTHETIC_STRINGS(SYNTHETIC_MEMBER)
#undef SYNTHETIC_MEMBER
};

struct ProcessState {
    bool constants_ready;
    InternedStrings interned;
    PyObject* zero;
    PyObject* disk_total_gb;   // 1024.0
    PyObject* inode_free_pct;  // 70.0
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

    bool exit_hook_registered;
};

inline ProcessState process;

namespace {
// The interned strings, read-only outside the import steps.
const InternedStrings& interned = process.interned;
}  // namespace

}  // namespace synthetic
