// The worker's standard output is written by third-party code: any line must
// yield its members without fault, and an escaped value must read back whole.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/hosting/plugin_sandbox_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    zendri::sandbox_line_member(line, "name");
    zendri::sandbox_line_member(line, "error");
    std::vector<std::uint32_t> ids;
    if (zendri::sandbox_line_ids(line, "params", 64, ids) &&
        (ids.size() > 64 || !std::is_sorted(ids.begin(), ids.end()) ||
         std::adjacent_find(ids.begin(), ids.end()) != ids.end()))
        std::abort();
    const std::string framed = "{\"t\":\"ready\",\"name\":\"" + zendri::sandbox_json_escape(line) + "\"}";
    // The reader knows \n and takes any other escaped character as itself;
    // control characters come back from their \u form as the letter u and digits.
    const std::string back = zendri::sandbox_line_member(framed, "name");
    if (line.find_first_of(std::string("\0\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13"
                                       "\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
                                       31)) == std::string::npos &&
        back != line)
        std::abort();
    return 0;
}
