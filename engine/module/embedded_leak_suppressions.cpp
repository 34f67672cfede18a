// Linked into every test program that embeds the interpreter. The
// interpreter, the extension modules it imports (numpy and the crypto library
// under it) and the binding library keep their type records and arenas for
// the life of the process; what they hold at exit is not a leak of ours.
// (Visible so the leak checker finds it in the executable.)
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libpython3\nleak:pybind11::\nleak:_multiarray_umath\nleak:libcrypto.so\n";
}
