// Note payload shape, flat payload JSON size and ordinary-bar admission.
#pragma once

#include "host_accel/source_guard.h"

#include <vector>

namespace source_guard {

// Version tag of a class at the time metadata was prepared: any change to
// the class's dictionary or bases gives it a new tag.
struct TypeVersion {
    PyObject* cls;
    PyObject* metaclass;
    unsigned int tag;
};
std::vector<TypeVersion> record_type_versions(PyObject* contract);
void check_type_versions(const std::vector<TypeVersion>& versions);

// A field object of the host's data classes and what its slots must hold.
struct FieldValue {
    PyObject* field;
    PyObject* cls;
    PyObject* name;
    PyObject* field_type;
};
// Appends the field values of one field-check entry (dict, dict, specs).
void append_field_values(std::vector<FieldValue>& out, PyObject* entry);
// Offsets of the name and _field_type slots shared by every field value.
void field_slots(const std::vector<FieldValue>& values, Py_ssize_t& name_slot, Py_ssize_t& type_slot);
void check_field_values(const std::vector<FieldValue>& values, Py_ssize_t name_slot, Py_ssize_t type_slot);
// Namespace checks: rows of (dict, tuple of (key, expected, presence flag)).
void check_namespaces(PyObject* rows);

namespace payload_json {
void identical(PyObject* dict, PyObject* table);
void valid(PyObject* metadata);
}  // namespace payload_json

namespace payload_shape {

struct Shape {
    Ref metadata;
    std::vector<TypeVersion> type_versions;
    std::vector<FieldValue> field_values;
    PyObject* note_class = nullptr;
    PyObject* nested_class = nullptr;
    PyObject* enum_rows = nullptr;
    PyObject* field_checks = nullptr;
    PyObject* function_checks = nullptr;
    PyObject* namespace_checks = nullptr;
    PyObject* member_sets = nullptr;
    Py_ssize_t name_slot = 0;
    Py_ssize_t field_type_slot = 0;

    void valid() const;
    int classify(PyObject* note, Py_ssize_t byte_limit, Py_ssize_t value_limit, Py_ssize_t nesting_limit) const;
    bool scalar(PyObject* value, Py_ssize_t byte_limit) const;
    bool member(Py_ssize_t set, PyObject* value) const;
    PyObject* contract() const { return PyTuple_GET_ITEM(metadata.get(), 0); }
};

}  // namespace payload_shape

namespace payload_bar {

struct State {
    Ref metadata;
    payload_shape::Shape* shape = nullptr;
    PyObject* json = nullptr;
    PyObject* serializers = nullptr;
    PyObject* monitoring = nullptr;

    void unobserved() const;
};
void serializers(PyObject* checks);

}  // namespace payload_bar

}  // namespace source_guard
