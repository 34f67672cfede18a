// Models that tools/zabank.py writes for tests, made once per build through
// the tests' fixture cache (tests/support/fixture_cache.h).
#pragma once

#include <string>
#include <vector>

namespace zendri::amp::testing_support {

// What the tool reads when it writes a model: a change to either makes the
// cached models again.
inline const std::vector<std::string> kZabankFiles{"tools/zabank.py", "tools/make_nam_model.py"};

}  // namespace zendri::amp::testing_support
