// Models that tools/zabank.py writes for tests, made once per build through
// the tests' fixture cache (tests/support/fixture_cache.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fixture_cache.h"
#include "tests/support/source_dir.h"

namespace zendri::amp::testing_support {

// What the tool reads when it writes a model: a change to either makes the
// cached models again.
inline const std::vector<std::string> kZabankFiles{"tools/zabank.py", "tools/make_nam_model.py"};

// One model to write: its family, its file (a path under the folder; the
// folders on the way are made) and further arguments of zabank.write_model
// as Python text (", scale=3e38").
struct ZabankModel {
  std::string family, file;
  std::string arguments{};  // most models take the maker's defaults
};

// Fills `dir` with the models; false when the tool failed.
inline bool write_zabank_models(const std::filesystem::path& dir, const std::vector<ZabankModel>& models) {
  std::string script = "import os, sys; sys.path.insert(0, sys.argv[1]); import zabank; d = sys.argv[2]\n";
  for (const ZabankModel& m : models)
    script += "os.makedirs(os.path.dirname(d + '/" + m.file + "'), exist_ok=True); zabank.write_model('" + m.family +
              "', d + '/" + m.file + "'" + m.arguments + ")\n";
  return zendri::test::fill_from_command(dir, "/usr/bin/python3 -c \"" + script + "\" " + zendri::test::shell_source_path("tools"),
                                         kZabankFiles);
}

}  // namespace zendri::amp::testing_support
