#pragma once
// Test support: the audio fixtures written by tools/make_audio_fixtures.sh
// (made once per build folder, shared by every test process), reference
// decodes, and scratch files of crafted bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/file_bytes.h"

namespace zendri::test {

// Folder holding the fixtures; generates them on first use. Fails the calling
// test (and returns an empty string) when they cannot be made.
std::string fixture_dir();
std::string fixture(const std::string& name);

// Raw little-endian float32 reference decode of a fixture.
std::vector<float> reference_of(const std::string& name);

// Writes bytes to a fresh file under a per-process scratch folder.
std::string write_temp(const std::string& name, const std::vector<uint8_t>& bytes);

}  // namespace zendri::test
