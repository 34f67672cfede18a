// The unit of the libraries that make the test programs' shared precompiled
// header (cmake/Zendri.cmake, zendri_test_headers()): it has nothing of its
// own to compile.
