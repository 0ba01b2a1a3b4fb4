// quorvane.injection.synthetic: synthetic probe payloads and telemetry overlays for fault
// injection.
//
// The backend's node runner asks `respond` for a synthetic answer before it runs a probe command
// on a node with an active fault; the monitoring loop passes its telemetry snapshots through
// `apply_snapshot_overlay`. The texts built here are read by the backend's genuine parsers, so
// every byte matters: numbers are written exactly as the interpreter's own formatting writes
// them, and caller texts go in verbatim.
//
// The file reads top to bottom: module surface (constants and name lookup; the function records
// and their table of entries; the import steps; the command result record, `_ok`), payload
// builders, probe dispatcher, telemetry overlay. Beside it: the call binding and both entries of
// a record in binding.h, the type of the function objects in function_type.h, the text writing
// the builders share (digits, fixed point, measure and writer, the growing ASCII str) in
// text.h, what the module keeps for the life of its interpreter in process_state.h, the owning
// handles in handles.h.

#include "function_type.h"
#include "text.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <array>
#include <type_traits>
#include <utility>

namespace synthetic {
namespace {

// ---------------------------------------------------------------------------------------------
// Module surface: constants and name lookup
// ---------------------------------------------------------------------------------------------

constexpr const char kModuleDoc[] =
    "Synthetic payload builders for fault injection.\n"
    "\n"
    "Each builder fabricates output in the EXACT format the real check and monitoring\n"
    "parsers expect, so an injected fault drives the genuine detection path rather\n"
    "than a mock. No hardware is touched. The dispatcher matches on the distinctive\n"
    "substring of the probe command ``run_node_shell`` was asked to run.\n";

// The probe substrings, bound as module constants.
constexpr const char kInventoryProbe[] = "--query-gpu=index,name,temperature.gpu";
constexpr const char kDmesgXidProbe[] = "NVRM: Xid";
constexpr const char kFilesystemProbe[] = "disk_free_pct";

const InternedStrings& interned = process.interned;

PyObject* make_tuple_of(PyObject* item) {
    PyObject* t = PyTuple_New(1);
    if (t != nullptr) PyTuple_SET_ITEM(t, 0, Py_NewRef(item));
    return t;
}

// After finalisation: every object in `process` died with its interpreter.
void forget_process_state() {
    process = ProcessState{};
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
    if (process.disk_total_gb == nullptr &&
        (process.disk_total_gb = PyFloat_FromDouble(1024.0)) == nullptr) {
        return false;
    }
    if (process.inode_free_pct == nullptr &&
        (process.inode_free_pct = PyFloat_FromDouble(70.0)) == nullptr) {
        return false;
    }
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
    // only a native caller can fill the interpreter's table of exit hooks first.
    if (!process.exit_hook_registered && Py_AtExit(forget_process_state) == 0) {
        process.exit_hook_registered = true;
    }
    process.constants_ready = true;
    return true;
}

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

// ---------------------------------------------------------------------------------------------
// Module surface: the function records
// ---------------------------------------------------------------------------------------------

// Bodies, defined below in the order of the records. Each takes the function object (for its
// namespace) and one typed value per parameter: PyObject* for object kinds, double for reals.
PyObject* ok_impl(SyntheticFunction* self, PyObject* stdout_text);
PyObject* inventory_csv_impl(SyntheticFunction* self, PyObject* gpu_count, PyObject* gpu_name,
                             double temperature_c, PyObject* driver);
PyObject* dmesg_xid_impl(SyntheticFunction* self, PyObject* codes);
PyObject* filesystem_json_impl(SyntheticFunction* self, double disk_free_gb, double disk_free_pct);
PyObject* respond_impl(Dispatching self, PyObject* command, PyObject* params);
PyObject* apply_snapshot_overlay_impl(SyntheticFunction* self, PyObject* snapshots,
                                      PyObject* overlay);

// The six functions, in the order they are bound.
constexpr FunctionRecord kFunctions[] = {
    {"_ok", "", "CommandResult", {{"stdout", Kind::Text, "str"}}, body_of<ok_impl>},
    {"inventory_csv",
     "index, name, temperature.gpu, driver_version, pci.bus_id (csv,noheader,nounits).",
     "str",
     {{"gpu_count", Kind::Integer, "int"},
      {"gpu_name", Kind::Text, "str"},
      {"temperature_c", Kind::Real, "float"},
      {"driver", Kind::Text, "str"}},
     body_of<inventory_csv_impl>},
    {"dmesg_xid",
     "Kernel-log XID lines parsed by ``Xid[^0-9]*([0-9]+)`` in _check_xid_events.",
     "str",
     {{"codes", Kind::Any, "Any"}},
     body_of<dmesg_xid_impl>},
    {"filesystem_json",
     "",
     "str",
     {{"disk_free_gb", Kind::Real, "float"}, {"disk_free_pct", Kind::Real, "float"}},
     body_of<filesystem_json_impl>},
    {"respond",
     "Return a synthetic CommandResult for a recognized probe, else ``None``.\n"
     "\n"
     "``params`` is the healthy baseline merged with the active fault's overlay.\n"
     "Returning ``None`` lets ``run_node_shell`` fall through to its normal path.",
     "CommandResult | None",
     {{"command", Kind::Text, "str"}, {"params", Kind::Dict, "dict[str, Any]"}},
     body_of<respond_impl>},
    {"apply_snapshot_overlay",
     "Merge a fault's snapshot overlay into each GPU telemetry snapshot.\n"
     "\n"
     "Feeds the live monitoring loop (``_hardware_telemetry_loop``) the same fields\n"
     "it reads from NVML: temperature_c, gpu_lost, throttle_reasons, ecc counters.",
     "list[dict[str, Any]]",
     {{"snapshots", Kind::List, "list[dict[str, Any]]"}, {"overlay", Kind::Dict, "dict[str, Any]"}},
     body_of<apply_snapshot_overlay_impl>},
};
constexpr size_t kFunctionCount = sizeof(kFunctions) / sizeof(kFunctions[0]);

static_assert(std::ranges::all_of(kFunctions,
                                  [](const FunctionRecord& rec) { return rec.body_fits(); }),
              "a body's parameters must match its record's kinds");

// The vectorcall and inner entries of each record, in the same order; an inner entry counts the
// depth exactly when its body takes Dispatching (binding.h, record_inner_call).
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

PyObject* make_annotations(const FunctionRecord& rec, PyObject* const* names) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return nullptr;
    // No reentry point: stores of interned exact strs into a dict of its own.
    for (int i = 0; i <= rec.arity(); ++i) {
        const char* text = i < rec.arity() ? rec.params[i].annotation : rec.return_annotation;
        Ref value = Ref::steal(PyUnicode_FromString(text));
        if (!value) return nullptr;
        PyObject* key = i < rec.arity() ? names[i] : interned.return_;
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
    // No reentry point in these loops: interned strs made from the record's C texts.
    for (int i = 0; i < rec.arity(); ++i) {
        param_names[i] = Ref::steal(PyUnicode_InternFromString(rec.params[i].name));
        if (!param_names[i]) return nullptr;
    }
    PyObject* raw_names[kMaxParams] = {};
    for (int i = 0; i < rec.arity(); ++i) raw_names[i] = param_names[i].get();
    Ref annotations = Ref::steal(make_annotations(rec, raw_names));
    if (!annotations) return nullptr;
    Ref name = Ref::new_ref(process.function_names[index]);
    Ref doc = Ref::steal(make_doc(rec));
    if (!doc) return nullptr;
    auto* fn = PyObject_GC_New(SyntheticFunction, process.function_type);
    if (fn == nullptr) return nullptr;
    fn->vectorcall = kEntries[index].vectorcall;
    fn->inner_entry = kEntries[index].inner;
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

// Steps 3 onwards of the execute step: registry entry, imports, constants, baseline, functions.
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
    if (bind_name(ns, interned.INVENTORY_PROBE, PyUnicode_FromString(kInventoryProbe)) < 0 ||
        bind_name(ns, interned.DMESG_XID_PROBE, PyUnicode_FromString(kDmesgXidProbe)) < 0 ||
        bind_name(ns, interned.FILESYSTEM_PROBE, PyUnicode_FromString(kFilesystemProbe)) < 0) {
        return -1;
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
    int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1 && PyErr_Occurred()) return nullptr;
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
        if (current == module && PyDict_DelItem(modules, key) < 0) PyErr_Clear();
        if (PyErr_Occurred()) PyErr_Clear();
    }
    Py_CLEAR(process.module);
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

// ---------------------------------------------------------------------------------------------
// Payload builders
// ---------------------------------------------------------------------------------------------

// A loop whose length the caller sets (a count, a list, an iterator: an endless one implemented
// in C, such as itertools.repeat, runs no Python code at all) looks for pending signals every
// `kSignalInterval` steps, so that Ctrl-C and the host's signal handlers reach the caller; a
// handler's exception ends the call. Held by test_hostile.py's signal tests
// (test_a_signal_handler_interrupts_a_long_native_loop,
// test_a_signal_handler_runs_during_a_long_loop_the_caller_sized).
constexpr unsigned long long kSignalInterval = 4096;

// The signal check of a walk's step. The hooked test build reaches its reentry point at every
// step, not only at the steps that check, so that a sweep with short inputs meets it.
bool signal_pending_at(unsigned long long step) {
    SYNTHETIC_REENTRY("signal check");
    return step % kSignalInterval == kSignalInterval - 1 && PyErr_CheckSignals() < 0;
}

// ---- GPU inventory CSV

constexpr const char kColumnSeparator[] = ", ";
constexpr const char kBusPrefix[] = "00000000:";
constexpr const char kBusSuffix[] = ":00.0";
constexpr const char kRowSeparator[] = "\n";

// An inventory row: the index in decimal, then `shared` (the same on every row), then `bus`;
// rows are joined by kRowSeparator.
struct InventoryRow {
    PyObject* name;
    const NumberText& temperature;
    PyObject* driver;

    // ", " name ", " temperature ", " driver ", " "00000000:"
    template <typename Sink>
    void shared(Sink& s) const {
        s.literal(kColumnSeparator);
        s.text(name);
        s.literal(kColumnSeparator);
        s.ascii(temperature.data(), temperature.length());
        s.literal(kColumnSeparator);
        s.text(driver);
        s.literal(kColumnSeparator);
        s.literal(kBusPrefix);
    }
    // Row `i`'s bus byte (0x1B + i, low eight bits) in hexadecimal, then ":00.0".
    template <typename Sink>
    [[gnu::always_inline]] static void bus(Sink& s, unsigned long long i) {
        s.hex_byte(static_cast<unsigned>((0x1BU + i) & 0xFFU));
        s.literal(kBusSuffix);
    }
};

// The length of an inventory of `rows` rows (at least one), or false when it exceeds the
// longest str.
bool inventory_length(unsigned long long rows, const InventoryRow& row, Py_ssize_t* length) {
    Measure rest;
    row.shared(rest);
    InventoryRow::bus(rest, 0);
    unsigned long long total;
    unsigned long long rest_total;
    unsigned long long separators;
    if (!decimal_length_total(rows, &total) ||
        __builtin_mul_overflow(rows, static_cast<unsigned long long>(rest.length), &rest_total) ||
        __builtin_add_overflow(total, rest_total, &total) ||
        __builtin_mul_overflow(rows - 1, length_of(kRowSeparator), &separators) ||
        __builtin_add_overflow(total, separators, &total) ||
        total > static_cast<unsigned long long>(PY_SSIZE_T_MAX)) {
        return false;
    }
    *length = static_cast<Py_ssize_t>(total);
    return true;
}

// Writes the inventory of `rows` rows (at least one) into `out`, which holds `length`
// characters: row 0 in full, then each further row from its index, the shared run copied from
// row 0 and its bus byte. Between runs of rows it looks for pending signals; false when a
// handler raised, with the text part-written.
template <typename Char>
bool fill_inventory(Char* out, Py_ssize_t length, unsigned long long rows,
                    const InventoryRow& row) {
    char counter[24] = {'0'};  // the index in decimal, most significant digit first
    int width = 1;
    Writer<Char> w{out};
    w.ascii(counter, width);
    Char* const shared = w.at;
    row.shared(w);
    const ptrdiff_t shared_length = w.at - shared;
    const size_t shared_bytes = static_cast<size_t>(shared_length) * sizeof(Char);
    InventoryRow::bus(w, 0);
    // A writer of the loop's own, which no call outside the loop sees: its position stays in a
    // register.
    Writer<Char> r{w.at};
    // Reentry point: the signal check every kSignalInterval rows. Nothing read before it is used
    // after it but the text's own characters (row 0's shared run), which only this call holds;
    // the caller's strs were read into row 0 before the loop.
    unsigned until_check = kSignalInterval;
    for (unsigned long long i = 1; i < rows; ++i) {
        if (--until_check == 0) {
            until_check = kSignalInterval;
            SYNTHETIC_CHECK(r.at <= out + length);
            SYNTHETIC_REENTRY("signal check");
            if (PyErr_CheckSignals() < 0) return false;
        }
        int d = width - 1;
        while (d >= 0 && counter[d] == '9') counter[d--] = '0';
        if (d >= 0) {
            ++counter[d];
        } else {
            std::memmove(counter + 1, counter, static_cast<size_t>(width));
            counter[0] = '1';
            ++width;
        }
        r.literal(kRowSeparator);
        r.ascii(counter, width);
        std::memcpy(r.at, shared, shared_bytes);
        r.at += shared_length;
        InventoryRow::bus(r, i);
    }
    SYNTHETIC_CHECK(r.at == out + length);
    return true;
}

PyObject* inventory_csv_impl(SyntheticFunction* /*self*/, PyObject* gpu_count, PyObject* gpu_name,
                             double temperature_c, PyObject* driver) {
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(gpu_count, &overflow);
    if (count == -1 && PyErr_Occurred()) return nullptr;
    if (overflow < 0 || (overflow == 0 && count <= 0)) return empty_text();
    if (overflow > 0) return too_long();
    const auto rows = static_cast<unsigned long long>(count);

    NumberText temperature;
    if (!format_fixed0(temperature_c, temperature)) return nullptr;
    const InventoryRow row = {gpu_name, temperature, driver};
    Py_ssize_t length;
    if (!inventory_length(rows, row, &length)) return too_long();

    Py_UCS4 maxchar = 127;
    if (PyUnicode_MAX_CHAR_VALUE(gpu_name) > maxchar) maxchar = PyUnicode_MAX_CHAR_VALUE(gpu_name);
    if (PyUnicode_MAX_CHAR_VALUE(driver) > maxchar) maxchar = PyUnicode_MAX_CHAR_VALUE(driver);
    // The whole text at once: its length follows from the arguments alone, nothing is converted.
    // When a signal handler raises part-way, the part-written text is released here unseen: no
    // one else holds it, and a str is not tracked by the collector.
    Ref text = Ref::steal(PyUnicode_New(length, maxchar));
    if (!text) return nullptr;
    PyObject* t = text.get();
    bool filled;
    switch (PyUnicode_KIND(t)) {
        case PyUnicode_1BYTE_KIND:
            filled = fill_inventory(PyUnicode_1BYTE_DATA(t), length, rows, row);
            break;
        case PyUnicode_2BYTE_KIND:
            filled = fill_inventory(PyUnicode_2BYTE_DATA(t), length, rows, row);
            break;
        default:
            filled = fill_inventory(PyUnicode_4BYTE_DATA(t), length, rows, row);
            break;
    }
    if (!filled) return nullptr;
    return text.release();
}

// ---- Kernel-log XID lines

// The decimal text of an exact int: digits written here when it fits a long long, otherwise the
// interpreter's own str() (which also enforces its digit limit).
bool format_code(PyObject* code, NumberText& out, Ref& big_text) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(code, &overflow);
    if (value == -1 && PyErr_Occurred()) return false;
    if (overflow == 0) {
        char* buf = out.inline_buffer();
        out.set_inline(IntegerText::of(value).write(buf) - buf);
        return true;
    }
    big_text = Ref::steal(PyObject_Str(code));
    return static_cast<bool>(big_text);
}

constexpr const char kXidOpen[] = "[";
constexpr const char kXidMiddle[] = "] NVRM: Xid (PCI:0000:1b:00): ";
constexpr const char kXidTail[] = ", pid=0, Channel 00000010";
constexpr const char kLineSeparator[] = "\n";

// An XID line: "[" timestamp "] NVRM: Xid (PCI:0000:1b:00): " code ", pid=0, Channel 00000010";
// lines are joined by kLineSeparator.
template <typename Sink>
constexpr void xid_line(Sink& s, const char* stamp, Py_ssize_t stamp_length, const char* code,
                        Py_ssize_t code_length) {
    s.literal(kXidOpen);
    s.ascii(stamp, stamp_length);
    s.literal(kXidMiddle);
    s.ascii(code, code_length);
    s.literal(kXidTail);
}

constexpr Py_ssize_t xid_line_length(Py_ssize_t stamp_length, Py_ssize_t code_length) {
    Measure m;
    xid_line(m, nullptr, stamp_length, nullptr, code_length);
    return m.length;
}

// Room for this many lines of two-digit codes before the text first grows.
constexpr Py_ssize_t kFirstLines =
    16 * (length_of(kLineSeparator) + xid_line_length(Timestamp::kWidth, 2));

// What a list or tuple of codes tells before any item is converted, read without running Python
// code. `ready`: the length of the lines of its leading exact ints that fit a long long, whose
// lines follow from the list alone (an exact int is its own int(), and nothing that can run
// Python code but a signal handler happens while their lines are written; a handler that
// shortens the list leaves that room unused until the final resize). `bound`: the length
// of the whole text, other items counting as two digits; only a cap for the text's growth
// (AsciiText), since the lines are measured again as they are written, so a collection that
// changes meanwhile still comes out right. Both 0 for other collections. No sum overflows: a
// list in memory holds far fewer than PY_SSIZE_T_MAX / 128 items, and a line is shorter than 128
// characters.
struct XidSizes {
    Py_ssize_t ready = 0;
    Py_ssize_t bound = 0;
};

// True, with its decimal length, for an exact int that fits a long long; runs no Python code.
[[gnu::always_inline]] inline bool small_int_digits(PyObject* item, Py_ssize_t* digits) {
    if (!PyLong_CheckExact(item)) return false;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0) return false;
    *digits = IntegerText::of(value).length();
    return true;
}

// The items read between two signal checks: a run of kSignalInterval, or of one in the hooked
// test build, whose sweep then meets the check between any two items.
#ifdef SYNTHETIC_REENTRY_HOOK
constexpr Py_ssize_t kSizesRun = 1;
#else
constexpr Py_ssize_t kSizesRun = kSignalInterval;
#endif

// False when a signal handler raised. Reentry point: the signal check between runs of items;
// the length and the items are read again after it, since a handler may change the list.
bool xid_sizes(PyObject* codes, XidSizes* sizes) {
    const bool list = PyList_CheckExact(codes);
    if (!list && !PyTuple_CheckExact(codes)) return true;
    bool leading = true;
    for (Py_ssize_t k = 0;;) {
        const Py_ssize_t size = list ? PyList_GET_SIZE(codes) : PyTuple_GET_SIZE(codes);
        if (k >= size) break;
        const Py_ssize_t stop = size - k > kSizesRun ? k + kSizesRun : size;
        for (; k < stop; ++k) {
            PyObject* item = list ? PyList_GET_ITEM(codes, k) : PyTuple_GET_ITEM(codes, k);
            Py_ssize_t digits = 2;
            const bool exact = small_int_digits(item, &digits);
            sizes->bound += (k == 0 ? 0 : length_of(kLineSeparator)) +
                            xid_line_length(Timestamp::length_at(k), digits);
            leading = leading && exact;
            if (leading) sizes->ready = sizes->bound;
        }
        if (k < size && signal_pending_at(static_cast<unsigned long long>(k - 1))) return false;
    }
    return true;
}

// Appends line `offset` for one item of the caller's codes, which it takes over, after a line
// separator unless it is the first line. Part of dmesg_xid's loop, inlined there.
[[gnu::always_inline]] inline bool append_xid_line(AsciiText& text, long long offset, Ref code) {
    NumberText timestamp;
    if (!format_timestamp(offset, timestamp)) return false;
    if (!PyLong_CheckExact(code.get())) {
        SYNTHETIC_REENTRY("conversion");
        code = Ref::steal(PyNumber_Long(code.get()));
        if (!code) return false;
    }
    // No reentry point from here on: the code is an exact int, whose str() runs no Python code,
    // so the digits' data pointer stays good until the line is written.
    NumberText digits;
    Ref big_digits;
    if (!format_code(code.get(), digits, big_digits)) return false;
    const char* code_data =
        big_digits ? reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(big_digits.get()))
                   : digits.data();
    Py_ssize_t code_length = big_digits ? PyUnicode_GET_LENGTH(big_digits.get()) : digits.length();

    const bool first = text.length() == 0;
    // A live str's length and a few fixed characters: no overflow.
    const Py_ssize_t line =
        (first ? 0 : length_of(kLineSeparator)) + xid_line_length(timestamp.length(), code_length);
    char* start = text.reserve(line);
    if (start == nullptr) return false;
    Writer<char> w{start};
    if (!first) w.literal(kLineSeparator);
    xid_line(w, timestamp.data(), timestamp.length(), code_data, code_length);
    SYNTHETIC_CHECK(w.at == start + line);
    text.advance(line);
    return true;
}

// Reentry points: the truth test, iter(), then each step's signal check, the iterator's next
// step, the code's int() and its release. The iterator holds the collection; nothing of it is
// read outside xid_sizes, whose sizes only bound the text's growth.
PyObject* dmesg_xid_impl(SyntheticFunction* /*self*/, PyObject* codes) {
    SYNTHETIC_REENTRY("truth test");
    int truth = PyObject_IsTrue(codes);
    if (truth < 0) return nullptr;
    if (!truth) return empty_text();
    SYNTHETIC_REENTRY("iteration");
    Ref iterator = Ref::steal(PyObject_GetIter(codes));
    if (!iterator) return nullptr;

    XidSizes sizes;
    if (!xid_sizes(codes, &sizes)) return nullptr;
    AsciiText text;
    // Room for the lines that need no conversion, or else for a first few; more only as items
    // are converted.
    Py_ssize_t first = sizes.ready;
    if (first == 0) first = sizes.bound > 0 ? std::min(sizes.bound, kFirstLines) : kFirstLines;
    if (!text.start(first, sizes.bound)) return nullptr;
    for (long long offset = 0;; ++offset) {
        if (signal_pending_at(static_cast<unsigned long long>(offset))) return nullptr;
        SYNTHETIC_REENTRY("iteration");
        Ref code = Ref::steal(PyIter_Next(iterator.get()));
        if (!code) {
            if (PyErr_Occurred()) return nullptr;
            break;
        }
        if (!append_xid_line(text, offset, std::move(code))) return nullptr;
    }
    return text.finish();
}

PyObject* filesystem_json_impl(SyntheticFunction* self, double disk_free_gb, double disk_free_pct) {
    Ref json = resolve(self, interned.json);
    if (!json) return nullptr;
    SYNTHETIC_REENTRY("attribute");
    Ref dumps = Ref::steal(PyObject_GetAttr(json.get(), interned.dumps));
    if (!dumps) return nullptr;
    Ref document = Ref::steal(PyDict_New());
    if (!document) return nullptr;
    Ref free_gb = Ref::steal(PyFloat_FromDouble(disk_free_gb));
    if (!free_gb) return nullptr;
    Ref free_pct = Ref::steal(PyFloat_FromDouble(disk_free_pct));
    if (!free_pct) return nullptr;
    if (PyDict_SetItem(document.get(), interned.disk_total_gb, process.disk_total_gb) < 0 ||
        PyDict_SetItem(document.get(), interned.disk_free_gb, free_gb.get()) < 0 ||
        PyDict_SetItem(document.get(), interned.disk_free_pct, free_pct.get()) < 0 ||
        PyDict_SetItem(document.get(), interned.inode_free_pct, process.inode_free_pct) < 0) {
        return nullptr;
    }
    PyObject* args[] = {document.get(), Py_True};
    SYNTHETIC_REENTRY("call");
    Ref result = Ref::steal(PyObject_Vectorcall(dumps.get(), args, 1, process.sort_keys_kwnames));
    if (!result) return nullptr;
    if (result.get() != Py_None && !PyUnicode_CheckExact(result.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str",
                     Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return result.release();
}

// ---------------------------------------------------------------------------------------------
// Probe dispatcher
// ---------------------------------------------------------------------------------------------

// A copy of HEALTHY as bound now, updated with the caller's parameters.
Ref effective_parameters(SyntheticFunction* self, PyObject* params) {
    Ref healthy = resolve(self, interned.HEALTHY);
    if (!healthy) return {};
    if (healthy.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        return {};
    }
    // Reentry points: dict(HEALTHY) (a copy compares colliding keys), the update with the
    // caller's parameters.
    SYNTHETIC_REENTRY(PyDict_CheckExact(healthy.get()) ? "dict copy" : "call");
    Ref effective = Ref::steal(
        PyDict_CheckExact(healthy.get())
            ? PyDict_Copy(healthy.get())
            : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), healthy.get()));
    if (!effective) return {};
    if (PyDict_GET_SIZE(params) == 0) return effective;
    SYNTHETIC_REENTRY("dict merge");
    if (PyDict_Update(effective.get(), params) < 0) return {};
    return effective;
}

// effective[key] of the effective parameters (an exact dict), raising KeyError for a missing key.
Ref read_key(PyObject* effective, PyObject* key) {
    SYNTHETIC_REENTRY("lookup");
    PyObject* value = PyDict_GetItemWithError(effective, key);
    if (value != nullptr) return Ref::xnew_ref(value);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return {};
}

// int(value): an exact int unchanged.
Ref as_int(Ref value) {
    if (!value || PyLong_CheckExact(value.get())) return value;
    SYNTHETIC_REENTRY("conversion");
    return Ref::steal(PyNumber_Long(value.get()));
}

// callable(*args) from the body of `caller`, which holds `callable`. The module's own functions
// are entered at their inner entry: the same binding and checks as a call through the
// interpreter, without its generic call path; the inner entry counts the depth wherever a cycle
// could pass it (binding.h, record_inner_call).
PyObject* call_function(Dispatching caller, PyObject* callable, PyObject* const* args,
                        Py_ssize_t nargs) {
    if (Py_IS_TYPE(callable, process.function_type)) {
        auto* fn = reinterpret_cast<SyntheticFunction*>(callable);
        return fn->inner_entry(caller, fn, args, nargs);
    }
    SYNTHETIC_REENTRY("call");
    return PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), nullptr);
}

// Calls `builder(args...)` and wraps its text with `ok`.
PyObject* build_and_wrap(Dispatching self, PyObject* ok, PyObject* builder, PyObject* const* args,
                         Py_ssize_t nargs) {
    Ref text = Ref::steal(call_function(self, builder, args, nargs));
    if (!text) return nullptr;
    PyObject* ok_args[] = {text.get()};
    return call_function(self, ok, ok_args, 1);
}

// max(int(gpu_count) + int(effective.get("gpu_count_delta", 0)), 0): the inventory's row count,
// in machine integers when both fit. Read before anything else the inventory probe looks up.
Ref inventory_count(PyObject* effective) {
    Ref base = as_int(read_key(effective, interned.gpu_count));
    if (!base) return {};
    Ref delta;
    {
        SYNTHETIC_REENTRY("lookup");
        PyObject* found = PyDict_GetItemWithError(effective, interned.gpu_count_delta);
        if (found == nullptr && PyErr_Occurred()) return {};
        delta = as_int(Ref::xnew_ref(found != nullptr ? found : process.zero));
    }
    if (!delta) return {};
    Ref count;
    int overflow_base = 0;
    int overflow_delta = 0;
    long long sum = 0;
    long long b = PyLong_AsLongLongAndOverflow(base.get(), &overflow_base);
    long long d = PyLong_AsLongLongAndOverflow(delta.get(), &overflow_delta);
    if (overflow_base == 0 && overflow_delta == 0 && !__builtin_add_overflow(b, d, &sum)) {
        count = sum > 0 ? Ref::steal(PyLong_FromLongLong(sum)) : Ref::xnew_ref(process.zero);
    } else {
        // Both are exact ints (as_int): the sum and the comparison run no Python code.
        count = Ref::steal(PyNumber_Add(base.get(), delta.get()));
        if (!count) return {};
        int positive = PyObject_RichCompareBool(count.get(), process.zero, Py_GT);
        if (positive < 0) return {};
        if (!positive) count = Ref::xnew_ref(process.zero);
    }
    return count;
}

// The probes `respond` recognises, in the order it tests them. A command answers to the first
// row whose constant (the module-level name, looked up at the call) it holds; a row that needs
// "dmesg" is tested only when the command also holds that. The answer: `first` (when the row
// has one) computed from the effective parameters, then _ok and the builder looked up, then
// the keys read in order, and _ok(builder(first, keys...)).
using InternedName = PyObject* InternedStrings::*;
constexpr size_t kMaxProbeKeys = 3;

struct Probe {
    InternedName constant;
    bool needs_dmesg;
    PyObject* (*builder_name)();  // name_of<the builder's body>
    int builder_arity;
    Ref (*first)(PyObject* effective);
    InternedName keys[kMaxProbeKeys];
    size_t key_count;
};

// A row whose builder is the function with body Builder. The builder is named by its body, as
// name_of does, and its arity read from that body, so that the row needs no comparison of
// function pointers (which the UBSan build's GCC refuses in a constant expression).
template <auto Builder, typename... Key>
constexpr Probe probe_row(InternedName constant, bool needs_dmesg, Ref (*first)(PyObject*),
                          Key... keys) {
    static_assert(sizeof...(Key) <= kMaxProbeKeys, "kMaxProbeKeys holds every row's keys");
    return {constant, needs_dmesg, name_of<Builder>, body_of<Builder>.arity,
            first,    {keys...},   sizeof...(Key)};
}

constexpr Probe kProbes[] = {
    probe_row<inventory_csv_impl>(&InternedStrings::INVENTORY_PROBE, false, inventory_count,
                                  &InternedStrings::gpu_name, &InternedStrings::temperature_c,
                                  &InternedStrings::driver),
    probe_row<dmesg_xid_impl>(&InternedStrings::DMESG_XID_PROBE, true, nullptr,
                              &InternedStrings::xid_codes),
    probe_row<filesystem_json_impl>(&InternedStrings::FILESYSTEM_PROBE, false, nullptr,
                                    &InternedStrings::disk_free_gb,
                                    &InternedStrings::disk_free_pct),
};

// Each builder takes its row's arguments: the first (when the row has one), then its keys.
static_assert(std::ranges::all_of(kProbes,
                                  [](const Probe& probe) {
                                      return probe.builder_arity ==
                                             static_cast<int>(probe.key_count) +
                                                 (probe.first != nullptr ? 1 : 0);
                                  }),
              "a probe's builder takes one argument per key, after its first");

// _ok(builder(...)) for the probe the command answers to.
PyObject* answer(Dispatching self, const Probe& probe, PyObject* effective) {
    constexpr size_t kMaxArgs = kMaxProbeKeys + 1;
    Ref args[kMaxArgs];
    size_t nargs = 0;
    if (probe.first != nullptr) {
        args[nargs] = probe.first(effective);
        if (!args[nargs]) return nullptr;
        ++nargs;
    }
    Ref ok = resolve(self, name_of<ok_impl>());
    if (!ok) return nullptr;
    Ref builder = resolve(self, probe.builder_name());
    if (!builder) return nullptr;
    // Reentry point: each key's lookup in the effective parameters, a dict of the call's own.
    for (size_t k = 0; k < probe.key_count; ++k, ++nargs) {
        args[nargs] = read_key(effective, interned.*probe.keys[k]);
        if (!args[nargs]) return nullptr;
    }
    PyObject* raw[kMaxArgs];
    for (size_t i = 0; i < nargs; ++i) raw[i] = args[i].get();
    return build_and_wrap(self, ok.get(), builder.get(), raw, static_cast<Py_ssize_t>(nargs));
}

// A byte search: candidates found by their first byte, a few false starts tolerated before the
// remaining text goes to memmem, so a pathological command still costs linear time.
bool contains_bytes(const unsigned char* text, size_t length, const unsigned char* needle,
                    size_t needle_length) {
    if (needle_length > length) return false;
    const unsigned char* p = text;
    const unsigned char* last = text + (length - needle_length);
    for (int false_starts = 0; false_starts < 8; ++false_starts) {
        p = static_cast<const unsigned char*>(
            std::memchr(p, needle[0], static_cast<size_t>(last - p) + 1));
        if (p == nullptr) return false;
        if (std::memcmp(p, needle, needle_length) == 0) return true;
        if (p == last) return false;
        ++p;
    }
    return memmem(p, static_cast<size_t>(last - p) + needle_length, needle, needle_length) !=
           nullptr;
}

// `needle in command` for a str needle. Both one byte wide (the usual case: ASCII commands and
// probe constants) is a byte search; anything else is the interpreter's own test, which also
// raises its TypeError for a needle that is not a str.
int contains(PyObject* command, PyObject* needle) {
    if (PyUnicode_Check(needle) && PyUnicode_KIND(command) == PyUnicode_1BYTE_KIND &&
        PyUnicode_KIND(needle) == PyUnicode_1BYTE_KIND) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(needle);
        if (length == 0) return 1;
        const bool found = contains_bytes(
            PyUnicode_1BYTE_DATA(command), static_cast<size_t>(PyUnicode_GET_LENGTH(command)),
            PyUnicode_1BYTE_DATA(needle), static_cast<size_t>(length));
        return found ? 1 : 0;
    }
    return PyUnicode_Contains(command, needle);
}

// 1 when the command holds the probe constant bound under `name`, 0 when not, -1 on error.
int contains_probe(SyntheticFunction* self, PyObject* command, PyObject* name) {
    Ref probe = resolve(self, name);
    if (!probe) return -1;
    return contains(command, probe.get());
}

PyObject* respond_impl(Dispatching self, PyObject* command, PyObject* params) {
    Ref effective = effective_parameters(self, params);
    if (!effective) return nullptr;
    // Reentry points: each row's constant lookup (resolve). The command is read again after it:
    // an exact str, which the call holds.
    for (const Probe& probe : kProbes) {
        int hit = 0;
        if (probe.needs_dmesg) {
            hit = contains(command, interned.dmesg);
            if (hit < 0) return nullptr;
            if (!hit) continue;
        }
        hit = contains_probe(self, command, interned.*probe.constant);
        if (hit < 0) return nullptr;
        if (hit) return answer(self, probe, effective.get());
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// Telemetry overlay
// ---------------------------------------------------------------------------------------------

// A walk over an exact list by position, as the interpreter's list iterator makes it (a `for`
// over the list): each step first releases the previous item and makes the signal check (both
// reentry points), and only then reads the list's length and the item. Nothing read by one step
// is used by the next, so that a signal handler, the code of an item, or another thread that
// either lets run, may shorten, clear or extend the list, or replace its items, at any point:
// the walk ends where a `for` over the same list would.
class ListWalk {
  public:
    // `list` is held by the caller for the walk's life.
    explicit ListWalk(PyObject* list) noexcept : list_(list) {}

    // 1 with the next item in `item` (a new reference), 0 at the end, -1 with an exception set
    // when a signal handler raised.
    int next(Ref& item) {
        item = Ref();
        if (signal_pending_at(static_cast<unsigned long long>(index_))) return -1;
        if (index_ >= PyList_GET_SIZE(list_)) return 0;
        item = Ref::new_ref(PyList_GET_ITEM(list_, index_));
        ++index_;
        return 1;
    }

  private:
    PyObject* list_;
    Py_ssize_t index_ = 0;
};

PyObject* apply_snapshot_overlay_impl(SyntheticFunction* /*self*/, PyObject* snapshots,
                                      PyObject* overlay) {
    if (PyDict_GET_SIZE(overlay) == 0) return Py_NewRef(snapshots);
    RefVector merged;
    // The list grows as snapshots are merged: room for a first few only, since any snapshot
    // may fail.
    constexpr Py_ssize_t kFirstSnapshots = 64;
    Py_ssize_t first = PyList_GET_SIZE(snapshots);
    if (!merged.reserve(first < kFirstSnapshots ? first : kFirstSnapshots)) return nullptr;
    // Reentry points: the walk's own (ListWalk), dict(snapshot) (a merge that compares keys
    // whose hashes collide, or the constructor), the update with the overlay. A snapshot's own
    // code (keys(), __iter__, __eq__) may change the list while the walk runs.
    ListWalk walk(snapshots);
    Ref snapshot;
    for (int step; (step = walk.next(snapshot)) != 0;) {
        if (step < 0) return nullptr;
        // dict(snapshot): for an exact dict the constructor's own steps (a new dict, then a
        // merge); otherwise the constructor itself.
        Ref clone;
        if (PyDict_CheckExact(snapshot.get())) {
            clone = Ref::steal(PyDict_New());
            SYNTHETIC_REENTRY("dict merge");
            if (clone && PyDict_Merge(clone.get(), snapshot.get(), 1) < 0) return nullptr;
        } else {
            SYNTHETIC_REENTRY("call");
            clone = Ref::steal(
                PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), snapshot.get()));
        }
        // clone.update(overlay): an exact dict, merged as dict.update merges one.
        if (!clone) return nullptr;
        SYNTHETIC_REENTRY("dict merge");
        if (PyDict_Update(clone.get(), overlay) < 0) return nullptr;
        if (!merged.push(std::move(clone))) return nullptr;
    }
    return merged.move_into_list();
}

}  // namespace
}  // namespace synthetic

PyMODINIT_FUNC PyInit_synthetic(void) {
    return PyModuleDef_Init(&synthetic::module_def);
}
