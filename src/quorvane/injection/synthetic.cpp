// quorvane.injection.synthetic: synthetic probe payloads and telemetry overlays for fault
// injection.
//
// The backend's node runner asks `respond` for a synthetic answer before it runs a probe command
// on a node with an active fault; the monitoring loop passes its telemetry snapshots through
// `apply_snapshot_overlay`. The texts built here are read by the backend's genuine parsers, so
// every byte matters: numbers are written exactly as the interpreter's own formatting writes
// them, and caller texts go in verbatim.
//
// This file holds the module surface, top to bottom: its constants, the function records and
// their table of entries, the import steps, the command result record (`_ok`). Each payload has
// a header of its own, which holds its whole format: inventory.h (inventory_csv), dmesg_xid.h
// (dmesg_xid), filesystem.h (filesystem_json), probes.h (respond: the probe table and the
// dispatcher), overlay.h (apply_snapshot_overlay). What they share: the call binding and both
// entries of a record in binding.h, the type of the function objects in function_type.h, the
// lookup of a module-level name at call time in name_lookup.h, the signal check of long loops in
// signal_check.h, the text writing (digits, fixed point, measure and writer, the growing ASCII
// str) in text.h, what the module keeps for the life of its interpreter in process_state.h and
// the strings it interns in interned.h, the call depth and stack check in call_depth.h, the
// reentry points in reentry.h, the owning handles in handles.h. All of it is one translation
// unit: the headers are included here alone, and the code of the payloads' headers, text.h,
// name_lookup.h and signal_check.h is of internal linkage (an anonymous namespace), as it would
// be in one file.

#include "dmesg_xid.h"
#include "filesystem.h"
#include "function_type.h"
#include "inventory.h"
#include "overlay.h"
#include "probes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace synthetic {
namespace {

// ---------------------------------------------------------------------------------------------
// Module surface: constants
// ---------------------------------------------------------------------------------------------

constexpr const char kModuleDoc[] =
    "Synthetic payload builders for fault injection.\n"
    "\n"
    "Each builder fabricates output in the EXACT format the real check and monitoring\n"
    "parsers expect, so an injected fault drives the genuine detection path rather\n"
    "than a mock. No hardware is touched. The dispatcher matches on the distinctive\n"
    "substring of the probe command ``run_node_shell`` was asked to run.\n";

PyObject* make_tuple_of(PyObject* item) {
    PyObject* t = PyTuple_New(1);
    if (t != nullptr) PyTuple_SET_ITEM(t, 0, Py_NewRef(item));
    return t;
}

// After finalisation: every object in `process` and in the payloads' constants died with its
// interpreter.
void forget_process_state() {
    process = ProcessState{};
    disk_figures = DiskFigures{};
}

bool ensure_constants() {
    if (process.constants_ready) return true;
    // A failure part-way leaves the strings made so far in place; a retry makes the rest.
#define SYNTHETIC_INTERN(member, text)                                             \
    if (process.interned.member == nullptr &&                                      \
        (process.interned.member = PyUnicode_InternFromString(text)) == nullptr) { \
        return false;                                                              \
    }
    SYNTHETIC_STRINGS(SYNTHETIC_INTERN)
#undef SYNTHETIC_INTERN
    if (process.zero == nullptr && (process.zero = PyLong_FromLong(0)) == nullptr) return false;
    if (!make_disk_figures()) return false;
    if (process.sort_keys_kwnames == nullptr &&
        (process.sort_keys_kwnames = make_tuple_of(interned.sort_keys)) == nullptr) {
        return false;
    }
    if (process.any_fromlist == nullptr &&
        (process.any_fromlist = make_tuple_of(interned.Any)) == nullptr) {
        return false;
    }
    if (process.command_result_fromlist == nullptr &&
        (process.command_result_fromlist = make_tuple_of(interned.CommandResult)) == nullptr) {
        return false;
    }
    if (process.builtins == nullptr) {
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        if (!builtins) return false;
        process.builtins = Py_NewRef(PyModule_GetDict(builtins.get()));
    }
    // Without the hook a new interpreter in this process would find pointers into the old one;
    // only a native caller can fill the interpreter's table of exit hooks first. Reached once
    // for each interpreter, whose finalisation runs the hook and empties the table.
    (void)Py_AtExit(forget_process_state);
    process.constants_ready = true;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Module surface: the function records
// ---------------------------------------------------------------------------------------------

// The functions, in the order they are bound. Their bodies: _ok's below (declared in probes.h,
// whose dispatcher calls it), each payload's in its own header; each takes the function object
// (for its namespace) and one typed value per parameter: PyObject* for object kinds, double for
// reals.
constexpr FunctionRecord kFunctions[] = {
    {"_ok", "", "CommandResult", {{"stdout", Kind::ExactStr, "str"}}, body_of<ok_impl>},
    {"inventory_csv",
     "index, name, temperature.gpu, driver_version, pci.bus_id (csv,noheader,nounits).",
     "str",
     {{"gpu_count", Kind::ConvertedInt, "int"},
      {"gpu_name", Kind::ExactStr, "str"},
      {"temperature_c", Kind::ConvertedReal, "float"},
      {"driver", Kind::ExactStr, "str"}},
     body_of<inventory_csv_impl>},
    {"dmesg_xid",
     "Kernel-log XID lines parsed by ``Xid[^0-9]*([0-9]+)`` in _check_xid_events.",
     "str",
     {{"codes", Kind::Any, "Any"}},
     body_of<dmesg_xid_impl>},
    {"filesystem_json",
     "",
     "str",
     {{"disk_free_gb", Kind::ConvertedReal, "float"},
      {"disk_free_pct", Kind::ConvertedReal, "float"}},
     body_of<filesystem_json_impl>},
    {"respond",
     "Return a synthetic CommandResult for a recognized probe, else ``None``.\n"
     "\n"
     "``params`` is the healthy baseline merged with the active fault's overlay.\n"
     "Returning ``None`` lets ``run_node_shell`` fall through to its normal path.",
     "CommandResult | None",
     {{"command", Kind::ExactStr, "str"}, {"params", Kind::ExactDict, "dict[str, Any]"}},
     body_of<respond_impl>},
    {"apply_snapshot_overlay",
     "Merge a fault's snapshot overlay into each GPU telemetry snapshot.\n"
     "\n"
     "Feeds the live monitoring loop (``_hardware_telemetry_loop``) the same fields\n"
     "it reads from NVML: temperature_c, gpu_lost, throttle_reasons, ecc counters.",
     "list[dict[str, Any]]",
     {{"snapshots", Kind::ExactList, "list[dict[str, Any]]"},
      {"overlay", Kind::ExactDict, "dict[str, Any]"}},
     body_of<apply_snapshot_overlay_impl>},
};
constexpr size_t kFunctionCount = sizeof(kFunctions) / sizeof(kFunctions[0]);

static_assert(std::ranges::all_of(kFunctions,
                                  [](const FunctionRecord& rec) { return rec.body_fits(); }),
              "a body's parameters must match its record's kinds");

// The vectorcall and inner entries of each record, in the same order; an inner entry counts the
// depth exactly when its body takes Dispatcher (binding.h, record_inner_entry).
constexpr auto kEntries = entries_for<kFunctions>(std::make_index_sequence<kFunctionCount>{});

static_assert(kFunctionCount <= kMaxFunctions, "process.function_names has a slot per function");

// The index in kFunctions of the record whose body is Impl: a body names another function by
// that function's body, and finds its name through the record.
// kFunctionCount when no record has that body.
template <auto Impl>
constexpr size_t find_record() {
    size_t i = 0;
    while (i < kFunctionCount && kFunctions[i].body.call != body_of<Impl>.call) ++i;
    return i;
}

// Constant-initialised; in the UBSan build, whose GCC cannot compare two distinct functions in a
// constant expression, initialised when the library is loaded (no Python code runs there).
template <auto Impl>
inline const size_t record_index = find_record<Impl>();

// The interned name of the function whose body is Impl, for a lookup at call time.
template <auto Impl>
PyObject* name_of() {
#ifndef SYNTHETIC_SANITIZE
    static_assert(find_record<Impl>() < kFunctionCount, "Impl is the body of a record");
#endif
    return process.function_names[record_index<Impl>];
}

// ---------------------------------------------------------------------------------------------
// Module surface: the import steps
// ---------------------------------------------------------------------------------------------

PyObject* make_annotations(const FunctionRecord& rec, const Ref* names) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return nullptr;
    // No reentry point: stores of interned exact strs into a dict of its own.
    for (int i = 0; i <= rec.arity(); ++i) {
        const char* text = i < rec.arity() ? rec.params[i].annotation : rec.return_annotation;
        Ref value = Ref::steal(PyUnicode_FromString(text));
        if (!value) return nullptr;
        PyObject* key = i < rec.arity() ? names[i].get() : interned.return_;
        if (PyDict_SetItem(annotations.get(), key, value.get()) < 0) return nullptr;
    }
    return annotations.release();
}

// The doc: its signature line, made from the record's rows (each parameter as its kind's word,
// its name and its annotation; then the return annotation), and the record's text below it.
PyObject* make_doc(const FunctionRecord& rec) {
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return nullptr;
    auto add = [&parts](Ref part) { return part && PyList_Append(parts.get(), part.get()) == 0; };
    if (!add(Ref::steal(PyUnicode_FromFormat("%s(", rec.name)))) return nullptr;
    // No reentry point: strs made from the record's C texts, appended to a list of its own.
    for (int i = 0; i < rec.arity(); ++i) {
        const Param& param = rec.params[i];
        const char* word = kind_word(param.kind);
        if (!add(Ref::steal(PyUnicode_FromFormat("%s%s%s%s: %s", i == 0 ? "" : ", ", word,
                                                 word[0] == '\0' ? "" : " ", param.name,
                                                 param.annotation)))) {
            return nullptr;
        }
    }
    if (!add(Ref::steal(PyUnicode_FromFormat(") -> %s", rec.return_annotation)))) return nullptr;
    if (rec.doc[0] != '\0' && !add(Ref::steal(PyUnicode_FromFormat("\n\n%s", rec.doc)))) {
        return nullptr;
    }
    return PyUnicode_Join(interned.empty, parts.get());
}

// The function of kFunctions[index]; populate has interned every function's name first.
PyObject* make_function(size_t index, PyObject* globals) {
    const FunctionRecord& rec = kFunctions[index];
    Ref param_names[kMaxParams];
    // No reentry point in this loop: interned strs made from the record's C texts.
    for (int i = 0; i < rec.arity(); ++i) {
        param_names[i] = Ref::steal(PyUnicode_InternFromString(rec.params[i].name));
        if (!param_names[i]) return nullptr;
    }
    Ref annotations = Ref::steal(make_annotations(rec, param_names));
    if (!annotations) return nullptr;
    Ref name = Ref::new_ref(process.function_names[index]);
    Ref doc = Ref::steal(make_doc(rec));
    if (!doc) return nullptr;
    auto* fn = PyObject_GC_New(SyntheticFunction, process.function_type);
    if (fn == nullptr) return nullptr;
    fn->vectorcall = kEntries[index].vectorcall;
    fn->inner_entry = kEntries[index].inner_entry;
    fn->record = &rec;
    for (int i = 0; i < kMaxParams; ++i) fn->param_names[i] = param_names[i].release();
    fn->globals = Py_NewRef(globals);
    fn->name = Py_NewRef(name.get());
    fn->qualname = name.release();
    fn->module = Py_NewRef(interned.quorvane_injection_synthetic);
    fn->doc = doc.release();
    fn->annotations = annotations.release();
    PyObject_GC_Track(fn);
    return reinterpret_cast<PyObject*>(fn);
}

// The registered module `name`, or nothing (and no error) when the registry has none. An entry
// of None, which blocks the import, counts as none: the import system then raises for it.
Ref registered_module(PyObject* name) {
    SYNTHETIC_REENTRY("lookup");
    Ref module = Ref::steal(PyImport_GetModule(name));
    if (module.get() == Py_None) return {};
    return module;
}

// Imports one name from a module: taken from the registered module when it has it, otherwise
// through the import system; a registered submodule of that name stands in for a missing
// attribute.
PyObject* import_from(PyObject* globals, PyObject* registry_name, PyObject* request, int level,
                      PyObject* fromlist, PyObject* attr) {
    Ref registered = registered_module(registry_name);
    if (!registered && PyErr_Occurred()) return nullptr;
    if (registered) {
        SYNTHETIC_REENTRY("attribute");
        Ref value = Ref::steal(PyObject_GetAttr(registered.get(), attr));
        if (value) return value.release();
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    SYNTHETIC_REENTRY("import");
    Ref module =
        Ref::steal(PyImport_ImportModuleLevelObject(request, globals, nullptr, fromlist, level));
    if (!module) return nullptr;
    SYNTHETIC_REENTRY("attribute");
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), attr));
    if (value) return value.release();
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    SYNTHETIC_REENTRY("attribute");
    Ref module_name = Ref::steal(PyObject_GetAttr(module.get(), interned.dunder_name));
    if (module_name && PyUnicode_Check(module_name.get())) {
        Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), attr));
        if (!full) return nullptr;
        Ref submodule = registered_module(full.get());
        if (submodule) return submodule.release();
        if (PyErr_Occurred()) return nullptr;
    } else if (!module_name) {
        PyErr_Clear();
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", attr);
    return nullptr;
}

PyObject* make_healthy() {
    Ref healthy = Ref::steal(PyDict_New());
    if (!healthy) return nullptr;
    struct Entry {
        PyObject* key;
        Ref value;
    } entries[] = {
        {interned.gpu_name, Ref::steal(PyUnicode_FromString("NVIDIA H100 80GB HBM3"))},
        {interned.gpu_count, Ref::steal(PyLong_FromLong(8))},
        {interned.temperature_c, Ref::steal(PyFloat_FromDouble(35.0))},
        {interned.driver, Ref::steal(PyUnicode_FromString("550.90.07"))},
        {interned.xid_codes, Ref::steal(PyTuple_New(0))},
        {interned.disk_free_gb, Ref::steal(PyFloat_FromDouble(600.0))},
        {interned.disk_free_pct, Ref::steal(PyFloat_FromDouble(70.0))},
    };
    // No reentry point: interned exact-str keys into a dict of its own.
    for (Entry& e : entries) {
        if (!e.value || PyDict_SetItem(healthy.get(), e.key, e.value.get()) < 0) return nullptr;
    }
    return healthy.release();
}

// Binds `value` (a new reference, or null after a failure) under `name`. `ns` is the module's
// namespace, which the module holds for its life: the store may compare a colliding key and
// releases the value it replaces.
int bind_name(PyObject* ns, PyObject* name, PyObject* value) {
    if (value == nullptr) return -1;
    Ref owned = Ref::steal(value);
    SYNTHETIC_REENTRY("dict store");
    return PyDict_SetItem(ns, name, owned.get());
}

// The execute step's own work, once the module is recorded and the constants and the function
// type are ready (module_exec): the registry entry, the imports, the probe constants, the
// baseline, the functions.
int populate(PyObject* module, bool* entered_registry) {
    PyObject* ns = PyModule_GetDict(module);  // borrowed from the module, which the caller holds
    PyObject* modules_key = interned.quorvane_injection_synthetic;
    SYNTHETIC_REENTRY("lookup");
    Ref registered = Ref::steal(PyImport_GetModule(modules_key));
    if (!registered) {
        if (PyErr_Occurred()) return -1;
        SYNTHETIC_REENTRY("dict store");
        if (PyDict_SetItem(PyImport_GetModuleDict(), modules_key, module) < 0) return -1;
        *entered_registry = true;
    }
    // `import json`: the registered module when there is one, else the import system, which
    // also raises for an entry of None.
    SYNTHETIC_REENTRY("import");
    if (bind_name(ns, interned.json,
                  PyImport_ImportModuleLevelObject(interned.json, ns, nullptr, nullptr, 0)) < 0) {
        return -1;
    }
    if (bind_name(ns, interned.Any,
                  import_from(ns, interned.typing, interned.typing, 0, process.any_fromlist,
                              interned.Any)) < 0) {
        return -1;
    }
    if (bind_name(ns, interned.CommandResult,
                  import_from(ns, interned.quorvane_provision_environment,
                              interned.provision_environment, kEnvironmentLevel,
                              process.command_result_fromlist, interned.CommandResult)) < 0) {
        return -1;
    }
    // Each probe's substring under its constant's name. Reentry point: each store (bind_name);
    // the rows read after it are the module's own constants.
    for (const Probe& probe : kProbes) {
        if (bind_name(ns, interned.*probe.constant, PyUnicode_FromString(probe.substring)) < 0) {
            return -1;
        }
    }
    if (bind_name(ns, interned.HEALTHY, make_healthy()) < 0) return -1;
    // The second loop's reentry point: each store into the namespace (bind_name); the names it
    // reads again after it are the module's own.
    for (size_t i = 0; i < kFunctionCount; ++i) {
        PyObject*& name = process.function_names[i];
        if (name == nullptr && (name = PyUnicode_InternFromString(kFunctions[i].name)) == nullptr) {
            return -1;
        }
    }
    for (size_t i = 0; i < kFunctionCount; ++i) {
        if (bind_name(ns, process.function_names[i], make_function(i, ns)) < 0) return -1;
    }
    return 0;
}

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030E0000
#error "module_create frees the state of a re-imported module as CPython 3.12 and 3.13 drop it"
#endif
PyObject* module_create(PyObject* spec, PyModuleDef* /*def*/) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    int64_t id = PyInterpreterState_GetID(interp);  // fails for no interpreter alone
    if (!process.interpreter_recorded) {
        process.interpreter_recorded = true;
        process.interpreter_id = id;
    } else if (id != process.interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (process.module != nullptr) {
        // The interpreter drops the state pointer of the module a create step returns, and the
        // execute step allocates a new one: free the old block so that a re-import loses
        // nothing. Both are the import machinery's own steps as CPython 3.12 and 3.13 take
        // them (PyModule_FromDefAndSpec2, PyModule_ExecDef), checked by test_surface.py,
        // test_many_reimports_neither_leak_nor_free_the_module_state.
        PyMem_Free(PyModule_GetState(process.module));
        return Py_NewRef(process.module);
    }
    if (!ensure_constants()) return nullptr;

    SYNTHETIC_REENTRY("attribute");
    Ref name = Ref::steal(PyObject_GetAttr(spec, interned.name));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* ns = PyModule_GetDict(module.get());
    struct Copy {
        PyObject* from;
        PyObject* to;
        bool only_if_set;
    } copies[] = {
        {interned.loader, interned.dunder_loader, false},
        {interned.origin, interned.dunder_file, false},
        {interned.parent, interned.dunder_package, false},
        {interned.submodule_search_locations, interned.dunder_path, true},
    };
    // Each step reads the import spec again at its own reentry point (the attribute lookup); the
    // module's namespace is the new module's own.
    for (const Copy& c : copies) {
        SYNTHETIC_REENTRY("attribute");
        Ref value = Ref::steal(PyObject_GetAttr(spec, c.from));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (c.only_if_set && value.get() == Py_None) continue;
        if (PyDict_SetItem(ns, c.to, value.get()) < 0) return nullptr;
    }
    return module.release();
}

int module_exec(PyObject* module) {
    if (process.module != nullptr) {
        if (process.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'synthetic' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    process.module = Py_NewRef(module);
    bool entered_registry = false;
    if (ensure_constants() && ready_function_type() && populate(module, &entered_registry) == 0) {
        return 0;
    }
    // A failed import leaves nothing behind: the next attempt starts over.
    PyObject* error = PyErr_GetRaisedException();
    if (entered_registry) {
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* key = interned.quorvane_injection_synthetic;
        SYNTHETIC_REENTRY("lookup");
        PyObject* current = PyDict_GetItemWithError(modules, key);  // compared, never used
        if (current == module) (void)PyDict_DelItem(modules, key);
    }
    Py_CLEAR(process.module);  // the caller holds the module: nothing runs here
    // Replaces whatever error the lookup or the removal left: the import's own goes on.
    PyErr_SetRaisedException(error);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "synthetic",
    .m_doc = kModuleDoc,
    .m_size = 0,
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// ---------------------------------------------------------------------------------------------
// Module surface: the command result record
// ---------------------------------------------------------------------------------------------

// CommandResult(["bash", "-lc", "<synthetic-injection>"], 0, stdout, ""), with CommandResult
// looked up at the call.
PyObject* ok_impl(SyntheticFunction* self, PyObject* stdout_text) {
    Ref command_result = resolve(self, interned.CommandResult);
    if (!command_result) return nullptr;
    Ref argv = Ref::steal(PyList_New(3));
    if (!argv) return nullptr;
    PyList_SET_ITEM(argv.get(), 0, Py_NewRef(interned.bash));
    PyList_SET_ITEM(argv.get(), 1, Py_NewRef(interned.dash_lc));
    PyList_SET_ITEM(argv.get(), 2, Py_NewRef(interned.synthetic_injection));
    PyObject* args[] = {argv.get(), process.zero, stdout_text, interned.empty};
    SYNTHETIC_REENTRY("call");
    return PyObject_Vectorcall(command_result.get(), args, 4, nullptr);
}

}  // namespace
}  // namespace synthetic

PyMODINIT_FUNC PyInit_synthetic(void) {
    return PyModuleDef_Init(&synthetic::module_def);
}
