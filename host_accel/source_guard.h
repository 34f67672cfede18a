// Shared frame of the _zendri_source_guard module: owning references, the
// collector scope, the two control-flow exceptions and the helpers every fast
// path leans on. Every fast path either answers exactly what the host's own
// code computes or throws Fallback so that the host runs that code itself.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace source_guard {

// Thrown below an entry function when the input is not covered: the entry
// answers None (0 for classify_payload) with no Python error set.
struct Fallback {};
// Thrown when a CPython call failed and left its exception set.
struct PythonError {};

[[noreturn]] inline void decline() { throw Fallback{}; }
[[noreturn]] inline void python_error() { throw PythonError{}; }

// Owning reference. Built from a new reference; a NULL pointer means the
// CPython call that produced it failed, which is PythonError.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {
        if (!p_) python_error();
    }
    static Ref borrow(PyObject* p) {
        Ref r;
        Py_XINCREF(p);
        r.p_ = p;
        return r;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Keeps the cyclic collector off for one call so that no collection runs
// while a fast path holds borrowed pointers into the host's objects.
class NoGC {
public:
    NoGC() : was_enabled_(PyGC_Disable() != 0) {}
    ~NoGC() {
        if (was_enabled_) PyGC_Enable();
    }
    NoGC(const NoGC&) = delete;
    NoGC& operator=(const NoGC&) = delete;

private:
    bool was_enabled_;
};

// Runs the body of an entry function with the collector off and turns the
// three ways out into the module's calling convention.
template <class Body>
PyObject* run_entry(Body&& body, long decline_value = -1) {
    NoGC nogc;
    try {
        return body();
    } catch (const Fallback&) {
        if (decline_value >= 0) return PyLong_FromLong(decline_value);
        Py_RETURN_NONE;
    } catch (const PythonError&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// Exact type tests: subclasses of the built-in types are never accepted.
inline bool is_tuple(PyObject* o) { return o && Py_IS_TYPE(o, &PyTuple_Type); }
inline bool is_list(PyObject* o) { return o && Py_IS_TYPE(o, &PyList_Type); }
inline bool is_dict(PyObject* o) { return o && Py_IS_TYPE(o, &PyDict_Type); }
inline bool is_text(PyObject* o) { return o && Py_IS_TYPE(o, &PyUnicode_Type); }
inline bool is_int(PyObject* o) { return o && Py_IS_TYPE(o, &PyLong_Type); }
inline bool is_bool(PyObject* o) { return o && Py_IS_TYPE(o, &PyBool_Type); }
inline bool is_float(PyObject* o) { return o && Py_IS_TYPE(o, &PyFloat_Type); }
inline bool is_class(PyObject* o) {
    return o && PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_TYPE_SUBCLASS);
}
inline bool is_function(PyObject* o) { return o && Py_IS_TYPE(o, &PyFunction_Type); }
inline bool is_plain_scalar(PyObject* o) {
    return o == Py_None || is_bool(o) || is_float(o) || is_text(o) || is_int(o);
}
inline PyTypeObject* as_type(PyObject* o) { return reinterpret_cast<PyTypeObject*>(o); }
inline PyObject* as_object(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }
inline PyObject* type_of(PyObject* o) { return as_object(Py_TYPE(o)); }
inline PyObject* class_dict(PyObject* cls) { return as_type(cls)->tp_dict; }
// A class whose metaclass is exactly type.
inline bool is_plain_class(PyObject* o) { return o && Py_IS_TYPE(o, &PyType_Type); }
inline Py_ssize_t text_length(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
    // Texts made through the legacy interface get their compact form first.
    if (PyUnicode_READY(text) < 0) throw PythonError{};
#endif
    return PyUnicode_GET_LENGTH(text);
}

// An exact dictionary all of whose keys are exact texts.
bool is_text_dict(PyObject* o);
// Exact tuple of at least n elements.
inline bool tuple_min(PyObject* o, Py_ssize_t n) { return is_tuple(o) && PyTuple_GET_SIZE(o) >= n; }

PyObject* tuple_at(PyObject* tuple, Py_ssize_t index);
std::string utf8(PyObject* text);
// Value under a key, borrowed; nullptr when absent; a lookup error is PythonError.
PyObject* dict_lookup(PyObject* dict, PyObject* key);
PyObject* dict_lookup(PyObject* dict, const char* key);
bool same_dictionary(PyObject* a, PyObject* b);
// The row of a row table whose element 0 is exactly the object's type.
PyObject* row_for(PyObject* table, PyObject* object);
void validate_contract(PyObject* contract);
// The host namespace, the builtins and repr of the contract still belong together.
void check_repr_bindings(PyObject* contract);
// New reference to an object's instance dictionary.
Ref instance_dict(PyObject* object);
// The type version tag of a class, assigned now when it has none; 0 on failure.
unsigned int assign_version_tag(PyObject* cls);
// Offset of a T_OBJECT_EX member descriptor named `name` in the own dictionary
// of `cls`, owned by `cls` and lying inside its instances; Fallback otherwise.
Py_ssize_t member_offset(PyObject* cls, const char* name);
inline PyObject* slot_at(PyObject* object, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + offset);
}
// Appends the decimal form of an unsigned or signed integer.
void append_decimal(std::string& out, unsigned long long value);
void append_decimal(std::string& out, long long value);

// Capsule plumbing: the record is freed when the capsule cannot be made.
template <class Record>
PyObject* wrap_capsule(Record* record, const char* name, PyCapsule_Destructor destroy) {
    PyObject* capsule = PyCapsule_New(record, name, destroy);
    if (!capsule) {
        delete record;
        python_error();
    }
    return capsule;
}
template <class Record>
void destroy_capsule(PyObject* capsule, const char* name) {
    void* record = PyCapsule_GetPointer(capsule, name);
    if (record) {
        delete static_cast<Record*>(record);
    } else {
        PyErr_Clear();
    }
}
template <class Record>
Record* capsule_record(PyObject* capsule, const char* name) {
    return static_cast<Record*>(PyCapsule_GetPointer(capsule, name));
}

// One guard walk: the canonical text of an object graph streamed into the
// host's hash object.
class Guard {
public:
    Guard(Py_ssize_t limit, PyObject* contract);
    void visit(PyObject* value, int depth, PyObject* key_set);
    void flush() { stream_.flush(); }
    Ref hexdigest();

private:
    struct Cached {
        Ref object;
        std::string text;
    };
    struct Stream {
        Ref hash;
        Ref update;
        std::string out;
        std::string capture;
        bool capturing = false;
        std::unordered_map<PyObject*, Cached> repr_cache;

        void put(const std::string& text) { put(text.data(), text.size()); }
        void put(const char* data, size_t size);
        void flush();
        void builtin_repr(PyObject* value);
    };
    struct BatchKey {
        Py_ssize_t size = 0;
        size_t used = 0;
        PyObject* words[128];
        bool operator==(const BatchKey& o) const;
    };
    struct BatchHash {
        size_t operator()(const BatchKey& k) const;
    };
    struct CachedBatch {
        std::vector<Ref> refs;
        std::string text;
    };

    bool is_scalar(PyObject* value);
    void scalar_repr(PyObject* value);
    void text_bound(PyObject* value);
    void visit_dict(PyObject* dict, int depth, PyObject* key_set);

    int64_t budget_;
    PyObject* object_rows_;
    PyObject* enum_rows_;
    Stream stream_;
    std::unordered_map<PyObject*, Cached> enum_cache_;
    uint64_t enum_text_total_ = 0;
    std::unordered_map<BatchKey, CachedBatch, BatchHash> batch_cache_;
    uint64_t batch_text_total_ = 0;
};

// Entry functions of the units, collected into the method table.
PyObject* make_release_clone(PyObject*, PyObject* args);
PyObject* acquire_release_clones(PyObject*, PyObject* args);
PyObject* make_payload_bar(PyObject*, PyObject* args);
PyObject* admit_payload_bar(PyObject*, PyObject* args);
PyObject* make_chunk(PyObject*, PyObject* args);
PyObject* make_chunk_session(PyObject*, PyObject* arg);
PyObject* consume_chunk(PyObject*, PyObject* args);
PyObject* consume_release_chunk(PyObject*, PyObject* args);
PyObject* guard(PyObject*, PyObject* args);
PyObject* make_packer(PyObject*, PyObject* args);
PyObject* pack_dictionary(PyObject*, PyObject* args);
PyObject* make_payload_shape(PyObject*, PyObject* args);
PyObject* classify_payload(PyObject*, PyObject* args);
PyObject* payload_json_size(PyObject*, PyObject* args);

}  // namespace source_guard
