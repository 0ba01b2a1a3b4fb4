// quorvane.injection.synthetic: synthetic probe payloads and telemetry overlays for fault
// injection.
//
// The backend's node runner asks `respond` for a synthetic answer before it runs a probe command
// on a node with an active fault; the monitoring loop passes its telemetry snapshots through
// `apply_snapshot_overlay`. The texts built here are read by the backend's genuine parsers, so
// every byte matters: numbers are written exactly as the interpreter's own formatting writes
// them, and caller texts go in verbatim.
//
// The file reads top to bottom: module surface (constants, name lookup, function type, import
// steps), payload builders, probe dispatcher, telemetry overlay.

#include "binding.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace synthetic {
namespace {

// ---------------------------------------------------------------------------------------------
// Module surface
// ---------------------------------------------------------------------------------------------

constexpr const char kModuleName[] = "quorvane.injection.synthetic";

constexpr const char kModuleDoc[] =
    "Synthetic payload builders for fault injection.\n"
    "\n"
    "Each builder fabricates output in the EXACT format the real check and monitoring\n"
    "parsers expect, so an injected fault drives the genuine detection path rather\n"
    "than a mock. No hardware is touched. The dispatcher matches on the distinctive\n"
    "substring of the probe command ``run_node_shell`` was asked to run.\n";

// Strings made once for the process and interned: names looked up at call time, keys read from
// parameter mappings, the literals of the payloads.
enum Str : int {
    kJson,
    kAny,
    kCommandResult,
    kInventoryProbeName,
    kDmesgProbeName,
    kFilesystemProbeName,
    kHealthyName,
    kOkName,
    kInventoryCsvName,
    kDmesgXidName,
    kFilesystemJsonName,
    kInventoryProbeText,
    kDmesgProbeText,
    kFilesystemProbeText,
    kDmesgWord,
    kGpuName,
    kGpuCount,
    kTemperatureC,
    kDriver,
    kXidCodes,
    kDiskFreeGb,
    kDiskFreePct,
    kGpuCountDelta,
    kDiskTotalGb,
    kInodeFreePct,
    kBash,
    kLoginCommandFlag,
    kInjectionMarker,
    kEmpty,
    kDumps,
    kSortKeys,
    kReturn,
    kTyping,
    kEnvironmentModule,
    kEnvironmentRequest,
    kModule,
    kSpecName,
    kSpecLoader,
    kSpecOrigin,
    kSpecParent,
    kSpecSearchLocations,
    kDunderLoader,
    kDunderFile,
    kDunderPackage,
    kDunderPath,
    kDunderName,
    kStrCount
};

constexpr const char* kStrText[kStrCount] = {
    "json",
    "Any",
    "CommandResult",
    "INVENTORY_PROBE",
    "DMESG_XID_PROBE",
    "FILESYSTEM_PROBE",
    "HEALTHY",
    "_ok",
    "inventory_csv",
    "dmesg_xid",
    "filesystem_json",
    "--query-gpu=index,name,temperature.gpu",
    "NVRM: Xid",
    "disk_free_pct",
    "dmesg",
    "gpu_name",
    "gpu_count",
    "temperature_c",
    "driver",
    "xid_codes",
    "disk_free_gb",
    "disk_free_pct",
    "gpu_count_delta",
    "disk_total_gb",
    "inode_free_pct",
    "bash",
    "-lc",
    "<synthetic-injection>",
    "",
    "dumps",
    "sort_keys",
    "return",
    "typing",
    "quorvane.provision.environment",
    "provision.environment",
    kModuleName,
    "name",
    "loader",
    "origin",
    "parent",
    "submodule_search_locations",
    "__loader__",
    "__file__",
    "__package__",
    "__path__",
    "__name__",
};

// Process-wide constants; created by the first import and kept for the life of the process.
struct Constants {
    PyObject* str[kStrCount];
    PyObject* zero;
    PyObject* disk_total_gb;   // 1024.0
    PyObject* inode_free_pct;  // 70.0
    PyObject* sort_keys_kwnames;
    PyObject* any_fromlist;
    PyObject* command_result_fromlist;
    PyObject* builtins;  // the builtins module's namespace
    bool ready;
};
Constants g;

inline PyObject* S(Str s) {
    return g.str[s];
}

// Process-wide records of the module surface.
bool g_interpreter_recorded = false;
int64_t g_interpreter_id = -1;
PyObject* g_module = nullptr;  // strong; set once the execute step has begun on it

PyObject* make_tuple_of(PyObject* item) {
    PyObject* t = PyTuple_New(1);
    if (t != nullptr) PyTuple_SET_ITEM(t, 0, Py_NewRef(item));
    return t;
}

bool ensure_constants() {
    if (g.ready) return true;
    for (int i = 0; i < kStrCount; ++i) {
        if (g.str[i] == nullptr &&
            (g.str[i] = PyUnicode_InternFromString(kStrText[i])) == nullptr) {
            return false;
        }
    }
    if (g.zero == nullptr && (g.zero = PyLong_FromLong(0)) == nullptr) return false;
    if (g.disk_total_gb == nullptr && (g.disk_total_gb = PyFloat_FromDouble(1024.0)) == nullptr) {
        return false;
    }
    if (g.inode_free_pct == nullptr && (g.inode_free_pct = PyFloat_FromDouble(70.0)) == nullptr) {
        return false;
    }
    if (g.sort_keys_kwnames == nullptr &&
        (g.sort_keys_kwnames = make_tuple_of(S(kSortKeys))) == nullptr) {
        return false;
    }
    if (g.any_fromlist == nullptr && (g.any_fromlist = make_tuple_of(S(kAny))) == nullptr) {
        return false;
    }
    if (g.command_result_fromlist == nullptr &&
        (g.command_result_fromlist = make_tuple_of(S(kCommandResult))) == nullptr) {
        return false;
    }
    if (g.builtins == nullptr) {
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        if (!builtins) return false;
        g.builtins = Py_NewRef(PyModule_GetDict(builtins.get()));
    }
    g.ready = true;
    return true;
}

// Looks a module-level name up at the moment of use: the module namespace, then the builtins.
Ref resolve(SyntheticFunction* fn, Str which) {
    PyObject* name = S(which);
    if (fn->globals != nullptr) {
        PyObject* found = PyDict_GetItemWithError(fn->globals, name);
        if (found != nullptr) return Ref::borrow(found);
        if (PyErr_Occurred()) return {};
    }
    PyObject* builtin = PyDict_GetItemWithError(g.builtins, name);
    if (builtin != nullptr) return Ref::borrow(builtin);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

// The new empty str.
PyObject* empty_text() {
    return Py_NewRef(S(kEmpty));
}

// Bodies, defined below in their own sections.
PyObject* ok_impl(SyntheticFunction* self, PyObject* stdout_text);
PyObject* inventory_csv_impl(PyObject* gpu_count, PyObject* gpu_name, double temperature_c,
                             PyObject* driver);
PyObject* dmesg_xid_impl(PyObject* codes);
PyObject* filesystem_json_impl(SyntheticFunction* self, double disk_free_gb, double disk_free_pct);
PyObject* respond_impl(SyntheticFunction* self, PyObject* command, PyObject* params);
PyObject* apply_snapshot_overlay_impl(PyObject* snapshots, PyObject* overlay);

// The six function records, in the order they are bound. Each adapter hands its body the
// typed values that the binding produced.
constexpr FunctionRecord kFunctions[] = {
    {"_ok",
     "_ok(str stdout: str) -> CommandResult",
     "(stdout)",
     "CommandResult",
     1,
     {{"stdout", Kind::Text, "str"}},
     [](SyntheticFunction* self, const Bound& a) { return ok_impl(self, a.obj[0]); }},
    {"inventory_csv",
     "inventory_csv(int gpu_count: int, str gpu_name: str, double temperature_c: float, str "
     "driver: str) -> str\n"
     "\n"
     "index, name, temperature.gpu, driver_version, pci.bus_id (csv,noheader,nounits).",
     "(gpu_count, gpu_name, temperature_c, driver)",
     "str",
     4,
     {{"gpu_count", Kind::Integer, "int"},
      {"gpu_name", Kind::Text, "str"},
      {"temperature_c", Kind::Real, "float"},
      {"driver", Kind::Text, "str"}},
     [](SyntheticFunction*, const Bound& a) {
         return inventory_csv_impl(a.obj[0], a.obj[1], a.real[2], a.obj[3]);
     }},
    {"dmesg_xid",
     "dmesg_xid(codes: Any) -> str\n"
     "\n"
     "Kernel-log XID lines parsed by ``Xid[^0-9]*([0-9]+)`` in _check_xid_events.",
     "(codes)",
     "str",
     1,
     {{"codes", Kind::Any, "Any"}},
     [](SyntheticFunction*, const Bound& a) { return dmesg_xid_impl(a.obj[0]); }},
    {"filesystem_json",
     "filesystem_json(double disk_free_gb: float, double disk_free_pct: float) -> str",
     "(disk_free_gb, disk_free_pct)",
     "str",
     2,
     {{"disk_free_gb", Kind::Real, "float"}, {"disk_free_pct", Kind::Real, "float"}},
     [](SyntheticFunction* self, const Bound& a) {
         return filesystem_json_impl(self, a.real[0], a.real[1]);
     }},
    {"respond",
     "respond(str command: str, dict params: dict[str, Any]) -> CommandResult | None\n"
     "\n"
     "Return a synthetic CommandResult for a recognized probe, else ``None``.\n"
     "\n"
     "``params`` is the healthy baseline merged with the active fault's overlay.\n"
     "Returning ``None`` lets ``run_node_shell`` fall through to its normal path.",
     "(command, params)",
     "CommandResult | None",
     2,
     {{"command", Kind::Text, "str"}, {"params", Kind::Dict, "dict[str, Any]"}},
     [](SyntheticFunction* self, const Bound& a) {
         return respond_impl(self, a.obj[0], a.obj[1]);
     }},
    {"apply_snapshot_overlay",
     "apply_snapshot_overlay(list snapshots: list[dict[str, Any]], dict overlay: dict[str, Any]) "
     "-> list[dict[str, Any]]\n"
     "\n"
     "Merge a fault's snapshot overlay into each GPU telemetry snapshot.\n"
     "\n"
     "Feeds the live monitoring loop (``_hardware_telemetry_loop``) the same fields\n"
     "it reads from NVML: temperature_c, gpu_lost, throttle_reasons, ecc counters.",
     "(snapshots, overlay)",
     "list[dict[str, Any]]",
     2,
     {{"snapshots", Kind::List, "list[dict[str, Any]]"}, {"overlay", Kind::Dict, "dict[str, Any]"}},
     [](SyntheticFunction*, const Bound& a) {
         return apply_snapshot_overlay_impl(a.obj[0], a.obj[1]);
     }},
};
constexpr int kFunctionCount = static_cast<int>(sizeof(kFunctions) / sizeof(kFunctions[0]));

// The vectorcall entry of each record, in the same order.
constexpr vectorcallfunc kEntries[] = {
    record_vectorcall<kFunctions, 0>, record_vectorcall<kFunctions, 1>,
    record_vectorcall<kFunctions, 2>, record_vectorcall<kFunctions, 3>,
    record_vectorcall<kFunctions, 4>, record_vectorcall<kFunctions, 5>,
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == kFunctionCount);

// Interned parameter names, one row per function record; process lifetime.
PyObject* g_param_names[kFunctionCount][kMaxParams];

bool ensure_param_names() {
    for (int f = 0; f < kFunctionCount; ++f) {
        for (int i = 0; i < kFunctions[f].arity; ++i) {
            if (g_param_names[f][i] != nullptr) continue;
            g_param_names[f][i] = PyUnicode_InternFromString(kFunctions[f].params[i].name);
            if (g_param_names[f][i] == nullptr) return false;
        }
    }
    return true;
}

// --- the function type ---

int function_traverse(PyObject* op, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<SyntheticFunction*>(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->globals);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    Py_VISIT(self->module);
    Py_VISIT(self->doc);
    Py_VISIT(self->annotations);
    return 0;
}

int function_clear(PyObject* op) {
    auto* self = reinterpret_cast<SyntheticFunction*>(op);
    Py_CLEAR(self->globals);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->module);
    Py_CLEAR(self->doc);
    Py_CLEAR(self->annotations);
    return 0;
}

void function_dealloc(PyObject* op) {
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    function_clear(op);
    PyObject_GC_Del(op);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* op) {
    auto* self = reinterpret_cast<SyntheticFunction*>(op);
    return PyUnicode_FromFormat("<synthetic function %s>", self->record->name);
}

PyObject* function_get_text_signature(PyObject* op, void*) {
    return PyUnicode_FromString(reinterpret_cast<SyntheticFunction*>(op)->record->text_signature);
}

// inspect.signature() reads this: every parameter positional-or-keyword, annotations as strings.
PyObject* function_get_signature(PyObject* op, void*) {
    const FunctionRecord& rec = *reinterpret_cast<SyntheticFunction*>(op)->record;
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter) return nullptr;
    Ref kind = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
    if (!kind) return nullptr;
    Ref params = Ref::steal(PyList_New(0));
    if (!params) return nullptr;
    for (int i = 0; i < rec.arity; ++i) {
        Ref args = Ref::steal(Py_BuildValue("(sO)", rec.params[i].name, kind.get()));
        if (!args) return nullptr;
        Ref kwargs = Ref::steal(Py_BuildValue("{ss}", "annotation", rec.params[i].annotation));
        if (!kwargs) return nullptr;
        Ref made = Ref::steal(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
        if (!made || PyList_Append(params.get(), made.get()) < 0) return nullptr;
    }
    Ref signature_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!signature_type) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(1, params.get()));
    if (!args) return nullptr;
    Ref kwargs = Ref::steal(Py_BuildValue("{ss}", "return_annotation", rec.return_annotation));
    if (!kwargs) return nullptr;
    return PyObject_Call(signature_type.get(), args.get(), kwargs.get());
}

PyObject* function_reduce(PyObject* op, PyObject*) {
    return Py_NewRef(reinterpret_cast<SyntheticFunction*>(op)->qualname);
}

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(SyntheticFunction, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(SyntheticFunction, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(SyntheticFunction, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(SyntheticFunction, doc), Py_READONLY, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(SyntheticFunction, annotations), Py_READONLY,
     nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(SyntheticFunction, globals), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(SyntheticFunction, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__signature__", function_get_signature, nullptr, nullptr, nullptr},
    {"__text_signature__", function_get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    // No Py_tp_doc: a doc on the type would hide each function's own __doc__ member.
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "quorvane.injection.synthetic.synthetic_function",
    sizeof(SyntheticFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

PyTypeObject* g_function_type = nullptr;  // strong; process lifetime

bool ready_function_type() {
    if (g_function_type != nullptr) return true;
    g_function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
    return g_function_type != nullptr;
}

PyObject* make_annotations(const FunctionRecord& rec, PyObject* const* names) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return nullptr;
    for (int i = 0; i <= rec.arity; ++i) {
        const char* text = i < rec.arity ? rec.params[i].annotation : rec.return_annotation;
        Ref value = Ref::steal(PyUnicode_FromString(text));
        if (!value) return nullptr;
        PyObject* key = i < rec.arity ? names[i] : S(kReturn);
        if (PyDict_SetItem(annotations.get(), key, value.get()) < 0) return nullptr;
    }
    return annotations.release();
}

PyObject* make_function(int index, PyObject* globals) {
    const FunctionRecord& rec = kFunctions[index];
    Ref annotations = Ref::steal(make_annotations(rec, g_param_names[index]));
    if (!annotations) return nullptr;
    Ref name = Ref::steal(PyUnicode_InternFromString(rec.name));
    if (!name) return nullptr;
    Ref doc = Ref::steal(PyUnicode_FromString(rec.doc));
    if (!doc) return nullptr;
    auto* fn = PyObject_GC_New(SyntheticFunction, g_function_type);
    if (fn == nullptr) return nullptr;
    fn->vectorcall = kEntries[index];
    fn->record = &rec;
    fn->param_names = g_param_names[index];
    fn->globals = Py_NewRef(globals);
    fn->name = Py_NewRef(name.get());
    fn->qualname = name.release();
    fn->module = Py_NewRef(S(kModule));
    fn->doc = doc.release();
    fn->annotations = annotations.release();
    PyObject_GC_Track(fn);
    return reinterpret_cast<PyObject*>(fn);
}

// --- import steps ---

// Imports one name from a module: taken from the registered module when it has it, otherwise
// through the import system; a registered submodule of that name stands in for a missing
// attribute.
PyObject* import_from(PyObject* globals, Str registry_name, Str request, int level,
                      PyObject* fromlist, Str attribute) {
    PyObject* attr = S(attribute);
    Ref registered = Ref::steal(PyImport_GetModule(S(registry_name)));
    if (!registered && PyErr_Occurred()) return nullptr;
    if (registered) {
        Ref value = Ref::steal(PyObject_GetAttr(registered.get(), attr));
        if (value) return value.release();
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    Ref module =
        Ref::steal(PyImport_ImportModuleLevelObject(S(request), globals, nullptr, fromlist, level));
    if (!module) return nullptr;
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), attr));
    if (value) return value.release();
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    Ref module_name = Ref::steal(PyObject_GetAttr(module.get(), S(kDunderName)));
    if (module_name && PyUnicode_Check(module_name.get())) {
        Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), attr));
        if (!full) return nullptr;
        Ref submodule = Ref::steal(PyImport_GetModule(full.get()));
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
        Str key;
        Ref value;
    } entries[] = {
        {kGpuName, Ref::steal(PyUnicode_FromString("NVIDIA H100 80GB HBM3"))},
        {kGpuCount, Ref::steal(PyLong_FromLong(8))},
        {kTemperatureC, Ref::steal(PyFloat_FromDouble(35.0))},
        {kDriver, Ref::steal(PyUnicode_FromString("550.90.07"))},
        {kXidCodes, Ref::steal(PyTuple_New(0))},
        {kDiskFreeGb, Ref::steal(PyFloat_FromDouble(600.0))},
        {kDiskFreePct, Ref::steal(PyFloat_FromDouble(70.0))},
    };
    for (Entry& e : entries) {
        if (!e.value || PyDict_SetItem(healthy.get(), S(e.key), e.value.get()) < 0) return nullptr;
    }
    return healthy.release();
}

int bind_name(PyObject* ns, PyObject* name, PyObject* value) {
    if (value == nullptr) return -1;
    Ref owned = Ref::steal(value);
    return PyDict_SetItem(ns, name, owned.get());
}

// Steps 3 onwards of the execute step: registry entry, imports, constants, baseline, functions.
int populate(PyObject* module, bool* entered_registry) {
    PyObject* ns = PyModule_GetDict(module);  // borrowed from the module, which the caller holds
    Ref modules_key = Ref::borrow(S(kModule));
    Ref registered = Ref::steal(PyImport_GetModule(modules_key.get()));
    if (!registered) {
        if (PyErr_Occurred()) return -1;
        if (PyDict_SetItem(PyImport_GetModuleDict(), modules_key.get(), module) < 0) return -1;
        *entered_registry = true;
    }
    Ref json = Ref::steal(PyImport_GetModule(S(kJson)));
    if (!json) {
        if (PyErr_Occurred()) return -1;
        json = Ref::steal(PyImport_ImportModuleLevelObject(S(kJson), ns, nullptr, nullptr, 0));
        if (!json) return -1;
    }
    if (PyDict_SetItem(ns, S(kJson), json.get()) < 0) return -1;
    if (bind_name(ns, S(kAny), import_from(ns, kTyping, kTyping, 0, g.any_fromlist, kAny)) < 0) {
        return -1;
    }
    if (bind_name(ns, S(kCommandResult),
                  import_from(ns, kEnvironmentModule, kEnvironmentRequest, 2,
                              g.command_result_fromlist, kCommandResult)) < 0) {
        return -1;
    }
    if (bind_name(ns, S(kInventoryProbeName), PyUnicode_FromString(kStrText[kInventoryProbeText])) <
            0 ||
        bind_name(ns, S(kDmesgProbeName), PyUnicode_FromString(kStrText[kDmesgProbeText])) < 0 ||
        bind_name(ns, S(kFilesystemProbeName),
                  PyUnicode_FromString(kStrText[kFilesystemProbeText])) < 0) {
        return -1;
    }
    if (bind_name(ns, S(kHealthyName), make_healthy()) < 0) return -1;
    for (int i = 0; i < kFunctionCount; ++i) {
        Ref name = Ref::steal(PyUnicode_InternFromString(kFunctions[i].name));
        if (!name || bind_name(ns, name.get(), make_function(i, ns)) < 0) return -1;
    }
    return 0;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (!g_interpreter_recorded) {
        g_interpreter_recorded = true;
        g_interpreter_id = id;
    } else if (id != g_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (g_module != nullptr) {
        // The interpreter drops the state pointer of the module a create step returns, and the
        // execute step allocates a new one: free the old block so that a re-import loses
        // nothing.
        PyMem_Free(PyModule_GetState(g_module));
        return Py_NewRef(g_module);
    }
    if (!ensure_constants()) return nullptr;

    Ref name = Ref::steal(PyObject_GetAttr(spec, S(kSpecName)));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* ns = PyModule_GetDict(module.get());
    struct Copy {
        Str from;
        Str to;
        bool only_if_set;
    } copies[] = {
        {kSpecLoader, kDunderLoader, false},
        {kSpecOrigin, kDunderFile, false},
        {kSpecParent, kDunderPackage, false},
        {kSpecSearchLocations, kDunderPath, true},
    };
    for (const Copy& c : copies) {
        Ref value = Ref::steal(PyObject_GetAttr(spec, S(c.from)));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (c.only_if_set && value.get() == Py_None) continue;
        if (PyDict_SetItem(ns, S(c.to), value.get()) < 0) return nullptr;
    }
    return module.release();
}

int module_exec(PyObject* module) {
    if (g_module != nullptr) {
        if (g_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'synthetic' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    g_module = Py_NewRef(module);
    bool entered_registry = false;
    if (ensure_constants() && ensure_param_names() && ready_function_type() &&
        populate(module, &entered_registry) == 0) {
        return 0;
    }
    // A failed import leaves nothing behind: the next attempt starts over.
    PyObject* error = PyErr_GetRaisedException();
    if (entered_registry) {
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* current = PyDict_GetItemWithError(modules, S(kModule));
        if (current == module && PyDict_DelItem(modules, S(kModule)) < 0) PyErr_Clear();
        if (PyErr_Occurred()) PyErr_Clear();
    }
    Py_CLEAR(g_module);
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
    PyModuleDef_HEAD_INIT, "synthetic", kModuleDoc, 0,       module_methods,
    module_slots,          nullptr,     nullptr,    nullptr,
};

// ---------------------------------------------------------------------------------------------
// Payload builders
// ---------------------------------------------------------------------------------------------

PyObject* too_long() {
    PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
    return nullptr;
}

// Writes the decimal digits of `value` at the end of [buffer, buffer + 20] and returns where
// they start.
char* decimal_digits(unsigned long long value, char* end) {
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

// A double under ".0f", as the interpreter formats it: round half to even on the exact value,
// fixed point, a minus sign for every negative value (negative zero included), nan and inf.
bool format_fixed0(double value, NumberText& out) {
    if (std::fabs(value) < 1e15) {
        // The exact value splits into an integer part and a fraction without rounding.
        double whole = std::trunc(value);
        double fraction = std::fabs(value - whole);
        long long n = static_cast<long long>(whole);
        if (fraction > 0.5 || (fraction == 0.5 && (n & 1) != 0)) n += value < 0 ? -1 : 1;
        char* buf = out.inline_buffer();
        char digits[24];
        char* end = digits + sizeof(digits);
        char* start = decimal_digits(static_cast<unsigned long long>(n < 0 ? -n : n), end);
        Py_ssize_t length = 0;
        if (std::signbit(value)) buf[length++] = '-';
        while (start < end) buf[length++] = *start++;
        out.set_inline(length);
        return true;
    }
    char* text = PyOS_double_to_string(value, 'f', 0, 0, nullptr);
    if (text == nullptr) return false;
    out.adopt(text);
    return true;
}

// Sum of the decimal lengths of 0 .. n-1, or false when it does not fit in 64 bits.
bool decimal_length_total(unsigned long long n, unsigned long long* total) {
    unsigned long long sum = 0;
    unsigned long long low = 0;  // first number with `width` digits (0 counts as one digit)
    unsigned long long high = 10;
    for (unsigned long long width = 1; low < n; ++width) {
        unsigned long long count = (n < high ? n : high) - low;
        unsigned long long part;
        if (__builtin_mul_overflow(count, width, &part) ||
            __builtin_add_overflow(sum, part, &sum)) {
            return false;
        }
        low = high;
        if (__builtin_mul_overflow(high, 10ULL, &high)) high = ~0ULL;
    }
    *total = sum;
    return true;
}

template <typename Char>
Char* put_ascii(Char* out, const char* text, Py_ssize_t length) {
    for (Py_ssize_t i = 0; i < length; ++i) out[i] = static_cast<Char>(text[i]);
    return out + length;
}

template <typename Char, size_t N>
Char* put_literal(Char* out, const char (&text)[N]) {
    return put_ascii(out, text, static_cast<Py_ssize_t>(N - 1));
}

// Copies an exact str whose kind is no wider than Char.
template <typename Char>
Char* put_text(Char* out, PyObject* text) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: {
            auto* src = static_cast<const Py_UCS1*>(data);
            if constexpr (sizeof(Char) == 1) {
                std::memcpy(out, src, static_cast<size_t>(length));
            } else {
                for (Py_ssize_t i = 0; i < length; ++i) out[i] = src[i];
            }
            break;
        }
        case PyUnicode_2BYTE_KIND: {
            auto* src = static_cast<const Py_UCS2*>(data);
            if constexpr (sizeof(Char) == 2) {
                std::memcpy(out, src, static_cast<size_t>(length) * 2);
            } else {
                for (Py_ssize_t i = 0; i < length; ++i) out[i] = static_cast<Char>(src[i]);
            }
            break;
        }
        default:
            std::memcpy(out, data, static_cast<size_t>(length) * 4);
            break;
    }
    return out + length;
}

constexpr const char kHexDigits[] = "0123456789ABCDEF";
constexpr const char kBusPrefix[] = ", 00000000:";
constexpr const char kBusSuffix[] = ":00.0";

// Writes the whole inventory: row 0 in full, then for every further row its index, the run
// shared by all rows (name, temperature, driver and the bus prefix, copied from row 0) and its
// bus byte.
template <typename Char>
void fill_inventory(Char* out, unsigned long long rows, PyObject* gpu_name,
                    const NumberText& temperature, PyObject* driver) {
    char counter[24] = {'0'};  // the index in decimal, most significant digit first
    int width = 1;
    Char* w = out;
    *w++ = static_cast<Char>('0');
    Char* shared = w;
    w = put_literal(w, ", ");
    w = put_text(w, gpu_name);
    w = put_literal(w, ", ");
    w = put_ascii(w, temperature.data(), temperature.length());
    w = put_literal(w, ", ");
    w = put_text(w, driver);
    w = put_literal(w, kBusPrefix);
    const size_t shared_bytes = static_cast<size_t>(w - shared) * sizeof(Char);
    *w++ = static_cast<Char>('1');
    *w++ = static_cast<Char>('B');
    w = put_literal(w, kBusSuffix);
    for (unsigned long long i = 1; i < rows; ++i) {
        int d = width - 1;
        while (d >= 0 && counter[d] == '9') counter[d--] = '0';
        if (d >= 0) {
            ++counter[d];
        } else {
            std::memmove(counter + 1, counter, static_cast<size_t>(width));
            counter[0] = '1';
            ++width;
        }
        *w++ = static_cast<Char>('\n');
        w = put_ascii(w, counter, width);
        std::memcpy(w, shared, shared_bytes);
        w += shared_bytes / sizeof(Char);
        unsigned bus = static_cast<unsigned>((0x1B + i) & 0xFF);
        *w++ = static_cast<Char>(kHexDigits[bus >> 4]);
        *w++ = static_cast<Char>(kHexDigits[bus & 0xF]);
        w = put_literal(w, kBusSuffix);
    }
}

PyObject* inventory_csv_impl(PyObject* gpu_count, PyObject* gpu_name, double temperature_c,
                             PyObject* driver) {
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(gpu_count, &overflow);
    if (count == -1 && PyErr_Occurred()) return nullptr;
    if (overflow < 0 || (overflow == 0 && count <= 0)) return empty_text();
    if (overflow > 0) return too_long();
    const auto rows = static_cast<unsigned long long>(count);

    NumberText temperature;
    if (!format_fixed0(temperature_c, temperature)) return nullptr;

    // Every row but the index: ", " name ", " temperature ", " driver ", 00000000:" XX ":00.0".
    unsigned long long row_rest = 2 +
                                  static_cast<unsigned long long>(PyUnicode_GET_LENGTH(gpu_name)) +
                                  2 + static_cast<unsigned long long>(temperature.length()) + 2 +
                                  static_cast<unsigned long long>(PyUnicode_GET_LENGTH(driver)) +
                                  (sizeof(kBusPrefix) - 1) + 2 + (sizeof(kBusSuffix) - 1);
    unsigned long long total;
    unsigned long long rest_total;
    if (!decimal_length_total(rows, &total) ||
        __builtin_mul_overflow(rows, row_rest, &rest_total) ||
        __builtin_add_overflow(total, rest_total, &total) ||
        __builtin_add_overflow(total, rows - 1, &total) ||
        total > static_cast<unsigned long long>(PY_SSIZE_T_MAX)) {
        return too_long();
    }
    Py_UCS4 maxchar = 127;
    if (PyUnicode_MAX_CHAR_VALUE(gpu_name) > maxchar) maxchar = PyUnicode_MAX_CHAR_VALUE(gpu_name);
    if (PyUnicode_MAX_CHAR_VALUE(driver) > maxchar) maxchar = PyUnicode_MAX_CHAR_VALUE(driver);
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(total), maxchar);
    if (text == nullptr) return nullptr;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            fill_inventory(PyUnicode_1BYTE_DATA(text), rows, gpu_name, temperature, driver);
            break;
        case PyUnicode_2BYTE_KIND:
            fill_inventory(PyUnicode_2BYTE_DATA(text), rows, gpu_name, temperature, driver);
            break;
        default:
            fill_inventory(PyUnicode_4BYTE_DATA(text), rows, gpu_name, temperature, driver);
            break;
    }
    return text;
}

// An ASCII str built in place: the result object grows as lines are appended and is trimmed to
// its length at the end, so no second copy of the text is ever made.
class AsciiText {
  public:
    bool start(Py_ssize_t capacity) {
        text_ = Ref::steal(PyUnicode_New(capacity, 127));
        capacity_ = capacity;
        return static_cast<bool>(text_);
    }
    // Room for `extra` more characters; returns where they go.
    char* reserve(Py_ssize_t extra) {
        if (extra > PY_SSIZE_T_MAX - length_) {
            too_long();
            return nullptr;
        }
        Py_ssize_t needed = length_ + extra;
        if (needed > capacity_) {
            Py_ssize_t grown = capacity_ + capacity_ / 4;
            if (grown < needed || grown < 0) grown = needed;
            // On failure the resize leaves the old text in place, still ours.
            PyObject* object = text_.release();
            int rc = PyUnicode_Resize(&object, grown);
            text_ = Ref::steal(object);
            if (rc < 0) return nullptr;
            capacity_ = grown;
        }
        return reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text_.get())) + length_;
    }
    void advance(Py_ssize_t n) { length_ += n; }
    Py_ssize_t length() const { return length_; }
    PyObject* finish() {
        if (length_ == 0) return empty_text();
        if (length_ != capacity_) {
            PyObject* object = text_.release();
            int rc = PyUnicode_Resize(&object, length_);
            text_ = Ref::steal(object);
            if (rc < 0) return nullptr;
        }
        return text_.release();
    }

  private:
    Ref text_;
    Py_ssize_t length_ = 0;
    Py_ssize_t capacity_ = 0;
};

constexpr const char kXidMiddle[] = "] NVRM: Xid (PCI:0000:1b:00): ";
constexpr const char kXidTail[] = ", pid=0, Channel 00000010";
constexpr Py_ssize_t kXidFixed = 1 + (sizeof(kXidMiddle) - 1) + (sizeof(kXidTail) - 1);
// Up to this offset 12345.678 + offset has at most six integer digits and, formatted with six
// decimals, always ends in .678000: the double's error is far below half a micro-unit there.
constexpr long long kFastTimestampLimit = 999999 - 12345;

// The timestamp of line `offset` under "14.6f".
bool format_timestamp(long long offset, NumberText& out) {
    if (offset <= kFastTimestampLimit) {
        char digits[24];
        char* end = digits + sizeof(digits);
        char* start = decimal_digits(static_cast<unsigned long long>(12345 + offset), end);
        Py_ssize_t width = end - start;
        char* buf = out.inline_buffer();
        Py_ssize_t pad = 14 - (width + 7);
        Py_ssize_t length = 0;
        for (; length < pad; ++length) buf[length] = ' ';
        while (start < end) buf[length++] = *start++;
        std::memcpy(buf + length, ".678000", 7);
        out.set_inline(length + 7);
        return true;
    }
    double ts = 12345.678 + static_cast<double>(offset);
    char* text = PyOS_double_to_string(ts, 'f', 6, 0, nullptr);
    if (text == nullptr) return false;
    Py_ssize_t length = static_cast<Py_ssize_t>(std::strlen(text));
    if (length < 14) {
        char* buf = out.inline_buffer();
        Py_ssize_t pad = 14 - length;
        std::memset(buf, ' ', static_cast<size_t>(pad));
        std::memcpy(buf + pad, text, static_cast<size_t>(length));
        PyMem_Free(text);
        out.set_inline(14);
    } else {
        out.adopt(text);
    }
    return true;
}

// The decimal text of an exact int: digits written here when it fits a long long, otherwise the
// interpreter's own str() (which also enforces its digit limit).
bool format_code(PyObject* code, NumberText& out, Ref& big_text) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(code, &overflow);
    if (value == -1 && PyErr_Occurred()) return false;
    if (overflow == 0) {
        char digits[24];
        char* end = digits + sizeof(digits);
        unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                 : static_cast<unsigned long long>(value);
        char* start = decimal_digits(magnitude, end);
        char* buf = out.inline_buffer();
        Py_ssize_t length = 0;
        if (value < 0) buf[length++] = '-';
        while (start < end) buf[length++] = *start++;
        out.set_inline(length);
        return true;
    }
    big_text = Ref::steal(PyObject_Str(code));
    return static_cast<bool>(big_text);
}

int decimal_width(unsigned long long value) {
    int width = 1;
    while (value >= 10) {
        value /= 10;
        ++width;
    }
    return width;
}

// The length of the XID text for a list or tuple whose items are ints, read without running
// Python code; other items count as two digits. Only a first guess at the capacity: the lines
// are measured again as they are written, so a collection that changes meanwhile still comes
// out right.
Py_ssize_t estimated_xid_length(PyObject* codes) {
    constexpr Py_ssize_t kTypicalLine = 14 + kXidFixed + 2;
    PyObject* const* items = nullptr;
    Py_ssize_t count = 0;
    if (PyList_CheckExact(codes)) {
        items = reinterpret_cast<PyListObject*>(codes)->ob_item;
        count = PyList_GET_SIZE(codes);
    } else if (PyTuple_CheckExact(codes)) {
        items = reinterpret_cast<PyTupleObject*>(codes)->ob_item;
        count = PyTuple_GET_SIZE(codes);
    } else {
        return 16 * kTypicalLine;
    }
    if (count == 0 || count > PY_SSIZE_T_MAX / (4 * kTypicalLine)) return kTypicalLine;
    Py_ssize_t total = count - 1;  // line feeds
    for (Py_ssize_t k = 0; k < count; ++k) {
        int digits = 2;
        if (PyLong_CheckExact(items[k])) {
            int overflow = 0;
            long long value = PyLong_AsLongLongAndOverflow(items[k], &overflow);
            if (overflow == 0) {
                digits = decimal_width(value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                 : static_cast<unsigned long long>(value)) +
                         (value < 0 ? 1 : 0);
            }
        }
        Py_ssize_t stamp = 14;
        if (k > kFastTimestampLimit) {
            Py_ssize_t wide = decimal_width(static_cast<unsigned long long>(12345 + k)) + 7;
            if (wide > stamp) stamp = wide;
        }
        total += stamp + kXidFixed + digits;
    }
    return total;
}

PyObject* dmesg_xid_impl(PyObject* codes) {
    int truth = PyObject_IsTrue(codes);
    if (truth < 0) return nullptr;
    if (!truth) return empty_text();
    Ref iterator = Ref::steal(PyObject_GetIter(codes));
    if (!iterator) return nullptr;

    AsciiText text;
    if (!text.start(estimated_xid_length(codes))) return nullptr;
    for (long long offset = 0;; ++offset) {
        Ref code = Ref::steal(PyIter_Next(iterator.get()));
        if (!code) {
            if (PyErr_Occurred()) return nullptr;
            break;
        }
        NumberText timestamp;
        if (!format_timestamp(offset, timestamp)) return nullptr;
        if (!PyLong_CheckExact(code.get())) {
            code = Ref::steal(PyNumber_Long(code.get()));
            if (!code) return nullptr;
        }
        NumberText digits;
        Ref big_digits;
        if (!format_code(code.get(), digits, big_digits)) return nullptr;
        const char* code_data =
            big_digits ? reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(big_digits.get()))
                       : digits.data();
        Py_ssize_t code_length =
            big_digits ? PyUnicode_GET_LENGTH(big_digits.get()) : digits.length();

        const bool first = text.length() == 0;
        Py_ssize_t line = (first ? 0 : 1) + timestamp.length() + kXidFixed;
        if (code_length > PY_SSIZE_T_MAX - line) return too_long();
        line += code_length;
        char* w = text.reserve(line);
        if (w == nullptr) return nullptr;
        if (!first) *w++ = '\n';
        *w++ = '[';
        std::memcpy(w, timestamp.data(), static_cast<size_t>(timestamp.length()));
        w += timestamp.length();
        std::memcpy(w, kXidMiddle, sizeof(kXidMiddle) - 1);
        w += sizeof(kXidMiddle) - 1;
        std::memcpy(w, code_data, static_cast<size_t>(code_length));
        w += code_length;
        std::memcpy(w, kXidTail, sizeof(kXidTail) - 1);
        text.advance(line);
    }
    return text.finish();
}

PyObject* filesystem_json_impl(SyntheticFunction* self, double disk_free_gb, double disk_free_pct) {
    Ref json = resolve(self, kJson);
    if (!json) return nullptr;
    Ref dumps = Ref::steal(PyObject_GetAttr(json.get(), S(kDumps)));
    if (!dumps) return nullptr;
    Ref document = Ref::steal(PyDict_New());
    if (!document) return nullptr;
    Ref free_gb = Ref::steal(PyFloat_FromDouble(disk_free_gb));
    if (!free_gb) return nullptr;
    Ref free_pct = Ref::steal(PyFloat_FromDouble(disk_free_pct));
    if (!free_pct) return nullptr;
    if (PyDict_SetItem(document.get(), S(kDiskTotalGb), g.disk_total_gb) < 0 ||
        PyDict_SetItem(document.get(), S(kDiskFreeGb), free_gb.get()) < 0 ||
        PyDict_SetItem(document.get(), S(kDiskFreePct), free_pct.get()) < 0 ||
        PyDict_SetItem(document.get(), S(kInodeFreePct), g.inode_free_pct) < 0) {
        return nullptr;
    }
    PyObject* args[] = {document.get(), Py_True};
    Ref result = Ref::steal(PyObject_Vectorcall(dumps.get(), args, 1, g.sort_keys_kwnames));
    if (!result) return nullptr;
    if (result.get() != Py_None && !PyUnicode_CheckExact(result.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str",
                     Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return result.release();
}

PyObject* ok_impl(SyntheticFunction* self, PyObject* stdout_text) {
    Ref command_result = resolve(self, kCommandResult);
    if (!command_result) return nullptr;
    Ref argv = Ref::steal(PyList_New(3));
    if (!argv) return nullptr;
    PyList_SET_ITEM(argv.get(), 0, Py_NewRef(S(kBash)));
    PyList_SET_ITEM(argv.get(), 1, Py_NewRef(S(kLoginCommandFlag)));
    PyList_SET_ITEM(argv.get(), 2, Py_NewRef(S(kInjectionMarker)));
    PyObject* args[] = {argv.get(), g.zero, stdout_text, S(kEmpty)};
    return PyObject_Vectorcall(command_result.get(), args, 4, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Probe dispatcher
// ---------------------------------------------------------------------------------------------

// A copy of HEALTHY as bound now, updated with the caller's parameters.
Ref effective_parameters(SyntheticFunction* self, PyObject* params) {
    Ref healthy = resolve(self, kHealthyName);
    if (!healthy) return {};
    if (healthy.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        return {};
    }
    Ref effective = Ref::steal(
        PyDict_CheckExact(healthy.get())
            ? PyDict_Copy(healthy.get())
            : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), healthy.get()));
    if (!effective) return {};
    if (PyDict_GET_SIZE(params) > 0 && PyDict_Update(effective.get(), params) < 0) return {};
    return effective;
}

// p[key] of the effective parameters (an exact dict), raising KeyError for a missing key.
Ref read_key(PyObject* p, Str key) {
    PyObject* value = PyDict_GetItemWithError(p, S(key));
    if (value != nullptr) return Ref::borrow(value);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, S(key));
    return {};
}

// int(value): an exact int unchanged.
Ref as_int(Ref value) {
    if (!value || PyLong_CheckExact(value.get())) return value;
    return Ref::steal(PyNumber_Long(value.get()));
}

// callable(*args). The module's own functions are entered at their vectorcall entry directly:
// the same binding and checks as a call through the interpreter, without its generic call path.
PyObject* call(PyObject* callable, PyObject* const* args, Py_ssize_t nargs) {
    if (Py_IS_TYPE(callable, g_function_type)) {
        auto* fn = reinterpret_cast<SyntheticFunction*>(callable);
        return fn->vectorcall(callable, args, static_cast<size_t>(nargs), nullptr);
    }
    return PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), nullptr);
}

// Calls `builder(args...)` and wraps its text with `ok`.
PyObject* answer(PyObject* ok, PyObject* builder, PyObject* const* args, Py_ssize_t nargs) {
    Ref text = Ref::steal(call(builder, args, nargs));
    if (!text) return nullptr;
    PyObject* ok_args[] = {text.get()};
    return call(ok, ok_args, 1);
}

PyObject* answer_inventory(SyntheticFunction* self, PyObject* p) {
    Ref base = as_int(read_key(p, kGpuCount));
    if (!base) return nullptr;
    Ref delta;
    {
        PyObject* found = PyDict_GetItemWithError(p, S(kGpuCountDelta));
        if (found == nullptr && PyErr_Occurred()) return nullptr;
        delta = as_int(Ref::borrow(found != nullptr ? found : g.zero));
    }
    if (!delta) return nullptr;
    // count = max(base + delta, 0), in machine integers when both fit.
    Ref count;
    int overflow_base = 0;
    int overflow_delta = 0;
    long long sum = 0;
    long long b = PyLong_AsLongLongAndOverflow(base.get(), &overflow_base);
    long long d = PyLong_AsLongLongAndOverflow(delta.get(), &overflow_delta);
    if (overflow_base == 0 && overflow_delta == 0 && !__builtin_add_overflow(b, d, &sum)) {
        count = sum > 0 ? Ref::steal(PyLong_FromLongLong(sum)) : Ref::borrow(g.zero);
        if (!count) return nullptr;
    } else {
        count = Ref::steal(PyNumber_Add(base.get(), delta.get()));
        if (!count) return nullptr;
        int positive = PyObject_RichCompareBool(count.get(), g.zero, Py_GT);
        if (positive < 0) return nullptr;
        if (!positive) count = Ref::borrow(g.zero);
    }

    Ref ok = resolve(self, kOkName);
    if (!ok) return nullptr;
    Ref builder = resolve(self, kInventoryCsvName);
    if (!builder) return nullptr;
    Ref gpu_name = read_key(p, kGpuName);
    if (!gpu_name) return nullptr;
    Ref temperature = read_key(p, kTemperatureC);
    if (!temperature) return nullptr;
    Ref driver = read_key(p, kDriver);
    if (!driver) return nullptr;
    PyObject* args[] = {count.get(), gpu_name.get(), temperature.get(), driver.get()};
    return answer(ok.get(), builder.get(), args, 4);
}

PyObject* answer_xid(SyntheticFunction* self, PyObject* p) {
    Ref ok = resolve(self, kOkName);
    if (!ok) return nullptr;
    Ref builder = resolve(self, kDmesgXidName);
    if (!builder) return nullptr;
    Ref codes = read_key(p, kXidCodes);
    if (!codes) return nullptr;
    PyObject* args[] = {codes.get()};
    return answer(ok.get(), builder.get(), args, 1);
}

PyObject* answer_filesystem(SyntheticFunction* self, PyObject* p) {
    Ref ok = resolve(self, kOkName);
    if (!ok) return nullptr;
    Ref builder = resolve(self, kFilesystemJsonName);
    if (!builder) return nullptr;
    Ref free_gb = read_key(p, kDiskFreeGb);
    if (!free_gb) return nullptr;
    Ref free_pct = read_key(p, kDiskFreePct);
    if (!free_pct) return nullptr;
    PyObject* args[] = {free_gb.get(), free_pct.get()};
    return answer(ok.get(), builder.get(), args, 2);
}

// A byte search: candidates found by their first byte, a few false starts tolerated before the
// remaining text goes to memmem, so a pathological command still costs linear time.
bool holds_bytes(const unsigned char* text, size_t length, const unsigned char* needle,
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
        return holds_bytes(PyUnicode_1BYTE_DATA(command),
                           static_cast<size_t>(PyUnicode_GET_LENGTH(command)),
                           PyUnicode_1BYTE_DATA(needle), static_cast<size_t>(length));
    }
    return PyUnicode_Contains(command, needle);
}

// 1 when the command holds the probe constant bound under `name`, 0 when not, -1 on error.
int command_holds(SyntheticFunction* self, PyObject* command, Str name) {
    Ref probe = resolve(self, name);
    if (!probe) return -1;
    return contains(command, probe.get());
}

PyObject* respond_impl(SyntheticFunction* self, PyObject* command, PyObject* params) {
    Ref p = effective_parameters(self, params);
    if (!p) return nullptr;
    int hit = command_holds(self, command, kInventoryProbeName);
    if (hit < 0) return nullptr;
    if (hit) return answer_inventory(self, p.get());
    hit = contains(command, S(kDmesgWord));
    if (hit < 0) return nullptr;
    if (hit) {
        hit = command_holds(self, command, kDmesgProbeName);
        if (hit < 0) return nullptr;
        if (hit) return answer_xid(self, p.get());
    }
    hit = command_holds(self, command, kFilesystemProbeName);
    if (hit < 0) return nullptr;
    if (hit) return answer_filesystem(self, p.get());
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// Telemetry overlay
// ---------------------------------------------------------------------------------------------

PyObject* apply_snapshot_overlay_impl(PyObject* snapshots, PyObject* overlay) {
    if (PyDict_GET_SIZE(overlay) == 0) return Py_NewRef(snapshots);
    RefVector merged;
    if (!merged.reserve(PyList_GET_SIZE(snapshots))) return nullptr;
    // Walked by position against the current length: a snapshot's own code (keys(), __iter__)
    // may change the list while the walk runs.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshots); ++i) {
        Ref snapshot = Ref::borrow(PyList_GET_ITEM(snapshots, i));
        Ref clone = Ref::steal(
            PyDict_CheckExact(snapshot.get())
                ? PyDict_Copy(snapshot.get())
                : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), snapshot.get()));
        if (!clone || PyDict_Update(clone.get(), overlay) < 0) return nullptr;
        if (!merged.push(std::move(clone))) return nullptr;
    }
    return merged.move_into_list();
}

}  // namespace
}  // namespace synthetic

PyMODINIT_FUNC PyInit_synthetic(void) {
    return PyModuleDef_Init(&synthetic::module_def);
}
