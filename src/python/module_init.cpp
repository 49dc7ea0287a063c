// The module's definition, its create and exec steps, and its only export.
#include <cstdio>

#include "bpr_functions.h"
#include "call_boundary.h"
#include "errors.h"
#include "function_table.h"
#include "globals.h"
#include "module_state.h"
#include "parallel_for.h"
#include "rowsum_functions.h"
#include "simd/dispatch.h"
#include "views.h"

namespace flowkern {

ModuleState module_state;

namespace {

template <typename Function>
PyCFunction as_method(Function function)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// Vector calls: the interpreter passes the arguments as they lie on its stack,
// with no tuple or dictionary built for them.
constexpr int kCallConvention = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef method_table[] = {
    {"bpr_cython", as_method(call_boundary<bpr_cython, kBprCython>), kCallConvention,
     kBprCythonDoc},
    {"sum_axis1_cython", as_method(call_boundary<sum_axis1_cython, kSumAxis1Cython>),
     kCallConvention, kSumAxis1CythonDoc},
    {"sum_axis1_cython_single_thread",
     as_method(call_boundary<sum_axis1_cython_single_thread, kSumAxis1CythonSingleThread>),
     kCallConvention, kSumAxis1CythonSingleThreadDoc},
    {nullptr, nullptr, 0, nullptr},
};

// The functions the module body defines, in the order it defines them; a
// failure to make one is reported at its definition line.
struct BodyFunction {
    FunctionId id;
    PyMethodDef definition;
};

BodyFunction body_functions[] = {
    {kPurePython,
     {"pure_python", as_method(call_boundary<pure_python, kPurePython>), kCallConvention, nullptr}},
    {kBprNewArray,
     {"bpr_new_array", as_method(call_boundary<bpr_new_array, kBprNewArray>), kCallConvention,
      nullptr}},
    {kBpr, {"bpr", as_method(call_boundary<bpr, kBpr>), kCallConvention, nullptr}},
    {kSumAxis1ParallelPreAllocated,
     {"sum_axis1_parallel_pre_allocated",
      as_method(call_boundary<sum_axis1_parallel_pre_allocated, kSumAxis1ParallelPreAllocated>),
      kCallConvention, nullptr}},
    {kSumAxis1Parallel,
     {"sum_axis1_parallel", as_method(call_boundary<sum_axis1_parallel, kSumAxis1Parallel>),
      kCallConvention, nullptr}},
    {kSumAxis1PreAllocated,
     {"sum_axis1_pre_allocated",
      as_method(call_boundary<sum_axis1_pre_allocated, kSumAxis1PreAllocated>), kCallConvention,
      nullptr}},
};

const char *const name_texts[kNameCount] = {
    "congested_time", "congested_times", "link_flows", "capacity",  "fftime",   "alpha",
    "beta",           "cores",           "totals",     "multiples", "np",       "numpy",
    "zeros",          "shape",           "float64",    "range",     "flowkern",
};

// Copies spec.<attribute> into the namespace under `key`; a missing attribute
// is skipped, None is skipped when `store_none` is false.
int copy_spec_attribute(PyObject *spec, const char *attribute, PyObject *namespace_,
                        const char *key, bool store_none)
{
    OwnedRef value(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (value.get() == Py_None && !store_none) {
        return 0;
    }
    return PyDict_SetItemString(namespace_, key, value.get());
}

PyObject *module_create(PyObject *spec, PyModuleDef *)
{
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    int64_t &interpreter_id = module_state.interpreter_id;
    if (interpreter_id == -1) {
        if (current == -1) {
            return nullptr;
        }
        interpreter_id = current;
    } else if (current != interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (module_state.module != nullptr) {
        return Py_NewRef(module_state.module);
    }
    OwnedRef module_name(PyObject_GetAttrString(spec, "name"));
    if (!module_name) {
        return nullptr;
    }
    OwnedRef module(PyModule_NewObject(module_name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject *namespace_ = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, "loader", namespace_, "__loader__", true) < 0 ||
        copy_spec_attribute(spec, "origin", namespace_, "__file__", true) < 0 ||
        copy_spec_attribute(spec, "parent", namespace_, "__package__", true) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", namespace_, "__path__", false) <
            0) {
        return nullptr;
    }
    return module.release();
}

// Warns when the running interpreter is not the major.minor release the module
// was compiled for; -1 when the warning is raised as an error.
int check_interpreter_version()
{
    const unsigned long built = PY_VERSION_HEX >> 16;
    const unsigned long running = Py_Version >> 16;
    if (built == running) {
        return 0;
    }
    char built_text[32], running_text[32], message[200];
    std::snprintf(built_text, sizeof built_text, "%lu.%lu", built >> 8, built & 0xff);
    std::snprintf(running_text, sizeof running_text, "%lu.%lu", running >> 8, running & 0xff);
    std::snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  built_text, "flowkern", running_text);
    return PyErr_WarnEx(nullptr, message, 1);
}

int make_names_and_constants()
{
    for (int id = 0; id < kNameCount; ++id) {
        if (module_state.names[id] != nullptr) {
            continue;  // kept from an earlier, failed import
        }
        PyObject *text = PyUnicode_InternFromString(name_texts[id]);
        if (text == nullptr || PyObject_Hash(text) == -1) {
            Py_XDECREF(text);
            return -1;
        }
        module_state.names[id] = text;
    }
    if (module_state.float_one == nullptr &&
        (module_state.float_one = PyFloat_FromDouble(1.0)) == nullptr) {
        return -1;
    }
    if (module_state.int_zero == nullptr &&
        (module_state.int_zero = PyLong_FromLong(0)) == nullptr) {
        return -1;
    }
    return 0;
}

int enter_plain_module_key(PyObject *module)
{
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *existing = PyDict_GetItemWithError(modules, name(kNameFlowkern));
    if (existing != nullptr) {
        return 0;
    }
    if (PyErr_Occurred() || PyDict_SetItem(modules, name(kNameFlowkern), module) < 0) {
        return -1;
    }
    module_state.entered_plain_key = true;
    return 0;
}

// Takes the plain key out again, if it still maps to `module`: the import
// system only removes the name it imported under (a dotted one, say), and a
// later plain import must not find the failed module. The exception being
// raised stays as it is.
void remove_plain_module_key(PyObject *module)
{
    if (!module_state.entered_plain_key) {
        return;
    }
    module_state.entered_plain_key = false;
    SavedException saved;
    PyObject *modules = PyImport_GetModuleDict();
    if (PyDict_GetItemWithError(modules, name(kNameFlowkern)) == module) {
        PyDict_DelItem(modules, name(kNameFlowkern));
    }
    // Should the lookup or the removal fail, the key stays: the import's own
    // exception is the one to report.
    PyErr_Clear();
}

int import_numpy_as_np()
{
    OwnedRef locals(PyDict_New());
    OwnedRef from_list(PyList_New(0));
    if (!locals || !from_list) {
        return -1;
    }
    OwnedRef numpy(PyImport_ImportModuleLevelObject(name(kNameNumpy), module_state.namespace_,
                                                    locals.get(), from_list.get(), 0));
    if (!numpy) {
        return -1;
    }
    return PyDict_SetItem(module_state.namespace_, name(kNameNp), numpy.get());
}

int store_body_function(BodyFunction &function)
{
    OwnedRef object(PyCFunction_NewEx(&function.definition, nullptr, name(kNameFlowkern)));
    if (!object) {
        return -1;
    }
    return PyDict_SetItemString(module_state.namespace_, function.definition.ml_name, object.get());
}

// Reports an exec-step failure at (file, line) and lets the module go, so that
// a later import starts afresh.
int exec_failed_at(const char *file, int line)
{
    const char *label = failure_sites[kSiteInitialisation].label;
    if (module_state.module != nullptr) {
        if (module_state.namespace_ != nullptr) {
            add_traceback_entry(label, file, line);
        }
        remove_plain_module_key(module_state.module);
        Py_CLEAR(module_state.namespace_);
        Py_CLEAR(module_state.module);
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, label);
    }
    return -1;
}

int exec_failed(SiteId site)
{
    return exec_failed_at(failure_sites[site].file, failure_sites[site].line);
}

int module_exec(PyObject *module)
{
    if (module_state.module != nullptr) {
        if (module_state.module == module) {
            return 0;  // a reload, or a re-import of the module already held
        }
        PyErr_SetString(
            PyExc_RuntimeError,
            "Module 'flowkern' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (check_interpreter_version() < 0) {
        return -1;
    }

    module_state.module = Py_NewRef(module);
    module_state.namespace_ = Py_NewRef(PyModule_GetDict(module));
    if (module_state.builtins == nullptr &&
        (module_state.builtins = PyImport_ImportModule("builtins")) == nullptr) {
        return exec_failed(kSiteInitialisation);
    }
    if (PyObject_SetAttrString(module, "__builtins__", module_state.builtins) < 0 ||
        make_names_and_constants() < 0 || enter_plain_module_key(module) < 0) {
        return exec_failed(kSiteInitialisation);
    }
    // Nothing uses `range`: the lookup is there because callers can observe it
    // (an interpreter without it fails the import with NameError).
    PyObject *range = get_builtin(name(kNameRange));
    if (range == nullptr) {
        return exec_failed(kSiteRangeLookup);
    }
    Py_DECREF(range);
    if (ready_view_types() < 0) {
        return exec_failed(kSiteViewTypes);
    }

    if (import_numpy_as_np() < 0) {
        return exec_failed(kSiteNumpyImport);
    }
    // NumPy is imported a second time, rebinding `np` to the same module:
    // callers observe it as a failure site of its own when the import fails.
    if (import_numpy_as_np() < 0) {
        return exec_failed(kSiteNumpyImportAgain);
    }
    for (BodyFunction &function : body_functions) {
        if (store_body_function(function) < 0) {
            const FunctionDescriptor &descriptor = function_table[function.id];
            return exec_failed_at(descriptor.file, descriptor.binding_line);
        }
    }
    // An empty __test__, part of the namespace callers see; nothing reads it.
    OwnedRef tests(PyDict_New());
    if (!tests || PyDict_SetItemString(module_state.namespace_, "__test__", tests.get()) < 0) {
        return exec_failed(kSiteInitialisation);
    }

    // The kernel table (pow, BPR, row sums), chosen here once with the
    // interpreter lock held and before any worker thread exists, so that no
    // call ever decides it.
    simd::select_kernels();
    prime_parallel_loops();
    if (watch_namespace() < 0) {
        return exec_failed(kSiteInitialisation);
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "flowkern",  // m_name
    nullptr,     // m_doc: __doc__ stays None
    0,           // m_size: all state is process-wide
    method_table,
    module_slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

}  // namespace flowkern

PyMODINIT_FUNC PyInit_flowkern(void)
{
    return PyModuleDef_Init(&flowkern::module_definition);
}
