#pragma once

namespace zendri::module {

// True when the interpreter's version text starts with `compiled` ("3.11")
// and the character after it is not a digit: "3.11.7" and "3.11.0rc1" pass,
// "3.110" and "3.1" do not.
bool python_version_compatible(const char* compiled, const char* interpreter_version);

}  // namespace zendri::module
