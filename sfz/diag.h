#pragma once
// Diagnostics of the sampler: single lines on standard error with the
// "[sfizz] " prefix. Never called from the render path.
#include <string>

namespace zendri::sfz {

// Prints a message the first time this process sees its text, so loading the
// same instrument in many instances does not repeat its complaints.
void diag_once(const std::string& message);
// Prints every time.
void diag(const std::string& message);

}  // namespace zendri::sfz
