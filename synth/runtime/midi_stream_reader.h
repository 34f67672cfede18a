// Reads the lines that tools/synth_midi_streams.py writes with mido: the
// message bytes, then the fields mido read from them.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/source_dir.h"

namespace zendri_synth::test {

// One message and the text after its bar. The text keeps its newline, which stream extraction
// skips.
struct StreamLine {
  std::vector<uint8_t> bytes;
  std::string expected;
};

// Returns an empty list when the pipe can't be opened, so callers must check the size. The name
// becomes a bare word in a shell command, so pass a plain one such as "mpe".
inline std::vector<StreamLine> midi_stream(const char* which) {
  const std::string command =
      "/usr/bin/python3 " + zendri::test::shell_source_path("tools/synth_midi_streams.py") + " " + which;
  std::vector<StreamLine> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  char text[256];
  while (std::fgets(text, sizeof text, pipe) != nullptr) {
    std::string line(text);
    const size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    StreamLine out;
    std::istringstream hex(line.substr(0, bar));
    // An unsigned is needed here: extracting into a uint8_t would read a single character instead
    // of a hex number.
    unsigned byte = 0;
    while (hex >> std::hex >> byte) out.bytes.push_back(static_cast<uint8_t>(byte));
    out.expected = line.substr(bar + 1);
    lines.push_back(out);
  }
  pclose(pipe);
  return lines;
}

}  // namespace zendri_synth::test
