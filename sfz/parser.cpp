/*
 * Turns SFZ instrument text into one flat opcode list per region, plus the control opcodes and a
 * list of warnings. Text is stripped of comments and split into lines; a line is either a
 * directive or, after define expansion, a run of headers and opcodes. Opcodes collect in per-level
 * lists, and a region is written out only when the next header or the end of the input closes it.
 * Included files run through the same parser object, so defines, the current header and the size
 * budgets carry across them. Malformed or oversized input leads to a warning and a partial result,
 * not an exception. Note names are converted separately.
 */
#include "sfz/parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sys/stat.h>

namespace zendri::sfz {
namespace {

// The cast matters: isalnum is undefined for negative values, which non-ASCII bytes give where
// char is signed.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
// Leaves out '\n' because lines are split on it beforehand; '\r' is here so that CRLF files parse
// like LF ones.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Removes // and /* */ comments, keeping line breaks so line structure stays.
std::string strip_comments(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // Stops on the line break, not past it: the break is copied out and the loop's own
        // increment then steps over it. Without the copy, the next line would join this one.
        if (in[i] == '/' && i + 1 < in.size() && in[i + 1] == '/') {
            while (i < in.size() && in[i] != '\n') ++i;
            if (i < in.size()) out.push_back('\n');
        } else if (in[i] == '/' && i + 1 < in.size() && in[i + 1] == '*') {
            i += 2;
            while (i < in.size() && !(in[i] == '*' && i + 1 < in.size() && in[i + 1] == '/')) {
                if (in[i] == '\n') out.push_back('\n');
                ++i;
            }
            ++i;  // skip the closing '/'
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// The header that opcodes currently fall under. None holds until the first header; Ignored
// swallows the opcodes of an unsupported one, so it costs a single warning.
enum class Level { None, Control, Global, Master, Group, Region, Ignored };

// State of one parse, good for one run of the root text followed by one finish(). It keeps only a
// reference to the reader, which must outlive it.
class Parser {
public:
    Parser(const std::filesystem::path& root, const FileReader& reader, const ParseLimits& limits)
        : root_(root), reader_(reader), limits_(limits) {}

    // Re-entered by #include, so an included file is processed completely before the line after
    // the directive. Every text counts towards total_bytes_, whatever its depth.
    void run(std::string_view text, int depth) {
        total_bytes_ += text.size();
        const std::string clean = strip_comments(text);
        size_t start = 0;
        while (start <= clean.size() && !stop_) {
            size_t end = clean.find('\n', start);
            if (end == std::string::npos) end = clean.size();
            line(std::string_view(clean).substr(start, end - start), depth);
            start = end + 1;
        }
    }

    // The last region has no header after it to close it, so it is closed here. The result is
    // moved out, leaving the parser spent.
    ParseResult finish() {
        close_region();
        return std::move(result_);
    }

private:
    void warn(std::string msg) {
        // Bounds memory on badly broken input: from the 257th on, warnings are dropped silently.
        if (result_.warnings.size() < 256) result_.warnings.push_back(std::move(msg));
    }

    // Replaces each $name by its value in one pass. Inserted text is not scanned again, so a value
    // containing its own name cannot loop. When the output grows past max_line_bytes the result is
    // empty, which drops the whole line.
    std::string expand_defines(std::string_view text) {
        std::string out;
        for (size_t i = 0; i < text.size();) {
            if (text[i] == '$' && !defines_.empty()) {
                const Opcode* best = nullptr;
                // The longest matching name wins, whatever the order of definition: with $KEY = 6
                // and $KEY1 = 7, "$KEY10" becomes "70", not "610".
                for (const auto& d : defines_)
                    if (text.substr(i, d.name.size()) == d.name && (!best || d.name.size() > best->name.size()))
                        best = &d;
                if (best) {
                    out += best->value;
                    i += best->name.size();
                    if (out.size() > limits_.max_line_bytes) {
                        warn("line too long after #define expansion");
                        return {};
                    }
                    continue;
                }
            }
            out.push_back(text[i++]);
        }
        return out;
    }

    void directive(std::string_view s, int depth) {
        if (s.substr(0, 7) == "#define") {
            std::string_view rest = trim(s.substr(7));
            size_t sp = 0;
            while (sp < rest.size() && !is_space(rest[sp])) ++sp;
            std::string_view name = rest.substr(0, sp);
            // Earlier defines inside the value are expanded now (bounded like
            // a line), so later ones can build on them.
            const std::string value = expand_defines(trim(rest.substr(sp)));
            // At least '$' and one more character. Expansion relies on names not being empty,
            // since it advances by the name's length.
            if (name.size() < 2 || name[0] != '$') {
                warn("invalid #define");
                return;
            }
            // The budget covers every accepted definition, redefinitions included: replacing a
            // value does not give back the bytes of the old one.
            if (define_bytes_ + name.size() + value.size() > limits_.max_line_bytes * 16) {
                warn("#define values too large");
                return;
            }
            define_bytes_ += name.size() + value.size();
            // A redefinition changes the value for later lines only; text already expanded keeps
            // the old one.
            for (auto& d : defines_)
                if (d.name == name) {
                    d.value = value;
                    return;
                }
            if (defines_.size() >= limits_.max_defines) {
                warn("too many #define directives");
                return;
            }
            defines_.push_back({std::string(name), value});
        } else if (s.substr(0, 8) == "#include") {
            std::string_view rest = trim(s.substr(8));
            if (rest.size() < 2 || rest.front() != '"') {
                warn("invalid #include");
                return;
            }
            size_t close = rest.find('"', 1);
            if (close == std::string_view::npos) {
                warn("invalid #include");
                return;
            }
            std::string name(rest.substr(1, close - 1));
            std::replace(name.begin(), name.end(), '\\', '/');
            // Also what ends a file that includes itself. With a limit of 1 the root text may
            // include files, but those may not include others.
            if (depth + 1 > limits_.max_include_depth) {
                warn("#include nested too deeply: " + name);
                return;
            }
            if (total_bytes_ >= limits_.max_total_bytes) {
                warn("instrument text too large; #include skipped: " + name);
                return;
            }
            // The check above guarantees that the subtraction cannot wrap around, as both are
            // unsigned.
            const size_t budget = std::min(limits_.max_file_bytes, limits_.max_total_bytes - total_bytes_);
            // Names resolve against the root directory at every depth, not against the folder of
            // the including file.
            auto text = reader_(root_ / name, budget);
            if (!text) {
                warn("cannot read #include file: " + name);
                return;
            }
            run(*text, depth + 1);
        } else {
            warn("unknown directive: " + std::string(s.substr(0, std::min<size_t>(s.size(), 32))));
        }
    }

    void line(std::string_view raw, int depth) {
        std::string_view t = trim(raw);
        if (t.empty()) return;
        // Directives get the unexpanded text. Otherwise, with $a already set to 1, "#define $a 2"
        // would turn into "#define 1 2" and be rejected.
        if (t.front() == '#') {
            directive(t, depth);
            return;
        }
        // Expansion comes before tokenizing, so a define may supply headers or several opcodes.
        // The views below point into this string.
        const std::string expanded = expand_defines(t);
        std::string_view s = expanded;
        size_t i = 0;
        while (i < s.size() && !stop_) {
            while (i < s.size() && is_space(s[i])) ++i;
            if (i >= s.size()) break;
            if (s[i] == '<') {
                size_t close = s.find('>', i);
                if (close == std::string_view::npos) {
                    warn("unterminated header");
                    return;
                }
                header(s.substr(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
            size_t name_end = i;
            while (name_end < s.size() && is_name_char(s[name_end])) ++name_end;
            if (name_end == i || name_end >= s.size() || s[name_end] != '=') {
                // Not an opcode: skip the stray word.
                size_t e = i;
                while (e < s.size() && !is_space(s[e]) && s[e] != '<') ++e;
                warn("unexpected text: " + std::string(s.substr(i, std::min<size_t>(e - i, 32))));
                i = std::max(e, i + 1);
                continue;
            }
            // The value runs to the next "name=" or header; it may hold spaces
            // (sample paths do).
            size_t v = name_end + 1;
            size_t end = v;
            // Each gap is judged by the word after it. In "sample=my kick.wav key=60" the word
            // "kick" is followed by '.', so the value goes on; "key" is followed by '=', so it
            // ends with "my kick.wav".
            while (end < s.size()) {
                if (s[end] == '<') break;
                if (is_space(s[end])) {
                    size_t k = end;
                    while (k < s.size() && is_space(s[k])) ++k;
                    size_t n = k;
                    while (n < s.size() && is_name_char(s[n])) ++n;
                    if (k < s.size() && (s[k] == '<' || (n > k && n < s.size() && s[n] == '='))) break;
                    end = k;
                    continue;
                }
                ++end;
            }
            opcode(s.substr(i, name_end - i), trim(s.substr(v, end - v)));
            i = end;
        }
    }

    void header(std::string_view name) {
        // Must come before any list is cleared or the level changes: the open region still needs
        // the lists it inherits from.
        close_region();
        if (name == "control") {
            level_ = Level::Control;
        } else if (name == "global") {
            level_ = Level::Global;
            // A header resets its own level and the narrower ones, so a new global drops the
            // master and group opcodes, while a new group keeps global and master.
            global_.clear();
            master_.clear();
            group_.clear();
        } else if (name == "master") {
            level_ = Level::Master;
            master_.clear();
            group_.clear();
        } else if (name == "group") {
            level_ = Level::Group;
            group_.clear();
        } else if (name == "region") {
            level_ = Level::Region;
            region_.clear();
            region_open_ = true;
        } else {
            level_ = Level::Ignored;
            warn("unsupported header <" + std::string(name.substr(0, 32)) + ">");
        }
    }

    void push(std::vector<Opcode>& list, std::string_view name, std::string_view value) {
        if (list.size() >= limits_.max_opcodes_per_level) {
            warn("too many opcodes under one header");
            return;
        }
        // Copies both strings, because the views refer to the expanded line, which is gone once
        // line() returns.
        list.push_back({std::string(name), std::string(value)});
    }

    void opcode(std::string_view name, std::string_view value) {
        switch (level_) {
            case Level::Control:
                if (name == "default_path") {
                    std::string p(value);
                    std::replace(p.begin(), p.end(), '\\', '/');
                    // Kept as parser state, not as a control opcode: each region records the path
                    // in force when it closes, so a later change leaves earlier regions alone.
                    default_path_ = p;
                } else {
                    push(result_.control, name, value);
                }
                break;
            case Level::Global: push(global_, name, value); break;
            case Level::Master: push(master_, name, value); break;
            case Level::Group: push(group_, name, value); break;
            case Level::Region: push(region_, name, value); break;
            case Level::None: warn("opcode outside any header: " + std::string(name.substr(0, 32))); break;
            case Level::Ignored: break;
        }
    }

    void close_region() {
        if (!region_open_) return;
        region_open_ = false;
        if (result_.regions.size() >= limits_.max_regions) {
            warn("too many regions; the rest are ignored");
            // Ends the loops in run() and line() at every include depth, not just in the current
            // file.
            stop_ = true;
            return;
        }
        std::vector<Opcode> all;
        all.reserve(global_.size() + master_.size() + group_.size() + region_.size() + 1);
        if (!default_path_.empty()) all.push_back({"default_path", default_path_});
        // Broadest level first and duplicates kept, so when an opcode is set at several levels the
        // narrowest setting comes last.
        for (auto* l : {&global_, &master_, &group_, &region_}) all.insert(all.end(), l->begin(), l->end());
        result_.regions.push_back(std::move(all));
    }

    std::filesystem::path root_;
    const FileReader& reader_;
    ParseLimits limits_;
    ParseResult result_;
    std::vector<Opcode> defines_, global_, master_, group_, region_;
    std::string default_path_;
    Level level_ = Level::None;
    bool region_open_ = false;
    bool stop_ = false;
    size_t total_bytes_ = 0;
    size_t define_bytes_ = 0;
};

}  // namespace

std::optional<std::string> read_text_file(const std::filesystem::path& path, size_t max_bytes) {
    struct stat st {};
    // Only regular files: a FIFO or device named by an instrument must not
    // block or flood the loader.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // The file may have shrunk since stat; this cuts the unread zero bytes off the end.
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

ParseResult parse_sfz_text(std::string_view text, const std::filesystem::path& root_dir, const FileReader& reader,
                           const ParseLimits& limits) {
    Parser p(root_dir, reader, limits);
    // Checks the root text only; included files are limited through the budget handed to the
    // reader.
    if (text.size() > limits.max_file_bytes) {
        ParseResult r;
        r.warnings.push_back("instrument file too large");
        return r;
    }
    p.run(text, 0);
    return p.finish();
}

ParseResult parse_sfz_file(const std::filesystem::path& path, const ParseLimits& limits) {
    auto text = read_text_file(path, limits.max_file_bytes);
    if (!text) {
        ParseResult r;
        r.warnings.push_back("cannot read instrument file: " + path.string());
        return r;
    }
    return parse_sfz_text(*text, path.parent_path(), read_text_file, limits);
}

// Accepts a plain number or a note name with an octave, and returns -1 for anything else or
// outside 0 to 127. Octave -1 starts at 0, so c4 is (4 + 1) * 12 + 0 = 60 and g9 is 127, while g#9
// would be 128 and gives -1.
int parse_note(std::string_view t) {
    t = trim(t);
    if (t.empty()) return -1;
    int value = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // The whole text must be the number; a partial match falls through and is tried as a note
    // name.
    if (ec == std::errc() && p == t.data() + t.size()) return (value >= 0 && value <= 127) ? value : -1;
    static constexpr int kSemis[7] = {9, 11, 0, 2, 4, 5, 7};  // a b c d e f g
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
    if (letter < 'a' || letter > 'g') return -1;
    int semi = kSemis[letter - 'a'];
    size_t i = 1;
    // The first letter is already consumed, so a 'b' here is a flat: "bb3" is 48 + 11 - 1 = 58.
    // Semitones may cross the octave: "b#3" is 48 + 12 = 60, the same as c4.
    if (i < t.size() && t[i] == '#') semi += 1, ++i;
    else if (i < t.size() && t[i] == 'b' && i + 1 < t.size()) semi -= 1, ++i;
    int octave = 0;
    auto [q, ec2] = std::from_chars(t.data() + i, t.data() + t.size(), octave);
    if (ec2 != std::errc() || q != t.data() + t.size() || octave < -1 || octave > 9) return -1;
    const int note = (octave + 1) * 12 + semi;
    return (note >= 0 && note <= 127) ? note : -1;
}

}  // namespace zendri::sfz
