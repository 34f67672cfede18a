// The bounded dictionary packer: one dictionary's size and scalar entries as a
// short canonical text, and its container values as pending children.
#pragma once

#include "host_accel/payload_bar.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace source_guard::packing {

constexpr size_t kPackedMax = 2047;

class Packer {
public:
    Packer(PyObject* contract, PyObject* expectations);

    void valid() const;
    bool scalar(PyObject* value) const;
    // Appends a built-in scalar's canonical text, keeping the text within bounds.
    static void plain(std::string& out, PyObject* value);
    static void append(std::string& out, const char* data, size_t size);
    static void append(std::string& out, const std::string& text) { append(out, text.data(), text.size()); }
    static PyObject* row(PyObject* table, PyObject* value) { return row_for(table, value); }
    // Appends an enum member's text; `member_dict` receives its instance dictionary.
    void enum_text(std::string& out, PyObject* member, PyObject* row) const;
    Ref pack(PyObject* dict, int depth, bool check) const;
    void key_text(std::string& out, PyObject* key) const;

    PyObject* contract() const { return contract_.get(); }
    PyObject* object_rows() const { return PyTuple_GET_ITEM(contract_.get(), 0); }
    PyObject* enum_rows() const { return PyTuple_GET_ITEM(contract_.get(), 1); }

private:
    Ref contract_;
    Ref expectations_;
    std::vector<TypeVersion> type_versions_;
    std::unordered_map<PyObject*, std::string> key_texts_;
};

// Checks an enum member as the packer does and returns its name and value.
struct EnumParts {
    Ref dict;
    PyObject* name;
    PyObject* value;
};
EnumParts enum_parts(PyObject* member, PyObject* row);

// A 4-tuple pending child (value, depth, None, key).
Ref pending_child(PyObject* value, int depth, PyObject* key);

}  // namespace source_guard::packing
