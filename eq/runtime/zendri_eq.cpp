// The shared library that carries the EQ runtime. Its one export, the
// function table, is defined with the flat interface; this unit only anchors
// the library so that the static parts link into it whole.
#include "eq/runtime/records.h"
