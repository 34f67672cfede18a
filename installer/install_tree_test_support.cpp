#include "installer/install_tree_test_support.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "installer/file_ops.h"

namespace zendri::installer::test {

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  zendri::test::write_text(path, content);
}

void makeBundle(const fs::path& bundle, const std::string& content) {
  // stem() drops the extension: "Zendri EQ.vst3" gets Contents/x86_64-linux/Zendri EQ.so.
  writeFile(bundle / "Contents" / "x86_64-linux" / (bundle.stem().string() + ".so"), content);
}

fs::path builtCompressorBundle() {
#ifdef ZENDRI_VST3_BUNDLES
  fs::path p = fs::path(ZENDRI_VST3_BUNDLES) / "Zendri Compressor.vst3";
  // The library inside is looked for, not just the folder, so a bundle folder without its binary
  // counts as not built.
  if (fs::exists(p / "Contents/x86_64-linux/Zendri Compressor.so")) return p;
#endif
  return {};
}

void makeSource(const fs::path& root) {
  fs::path amp = root / "Zendri Amp";
  makeBundle(amp / "Zendri Amp.vst3", "amp vst3");
  writeFile(amp / "Zendri Amp.clap", "amp clap");
  writeFile(amp / "Zendri Amp.native/Contents/MacOS/libzendri_amp_native.so", "amp native");
  makeBundle(root / "VST3/Zendri EQ.vst3", "eq vst3");
  makeBundle(root / "VST3/Zendri Synth.vst3", "synth vst3");
  if (fs::path built = builtCompressorBundle(); !built.empty())
    fs::create_directory_symlink(built, root / "VST3/Zendri Compressor.vst3");
  else
    makeBundle(root / "VST3/Zendri Compressor.vst3", "compressor vst3");
}

Folders foldersFor(const fs::path& home, const fs::path& source) {
  // The third argument is where main passes the program's own folder; a path that should not exist
  // keeps bundles beside the test binary out of the lookup.
  return resolveFolders({{"HOME", home.string()}, {"ZENDRI_BUNDLED_PLUGINS", source.string()}}, home, "/nonexistent");
}

// Recurses over the names in sorted order and stops at the first difference. why receives that one
// message and is left untouched when the trees match.
static bool sameTree(const fs::path& a, const fs::path& b, std::string* why, bool top) {
  auto fail = [&](const std::string& w) {
    if (why) *why = w;
    return false;
  };
  // The trees themselves may be reached through links; inside them links count.
  fs::file_status sa = top ? fs::status(a) : fs::symlink_status(a), sb = top ? fs::status(b) : fs::symlink_status(b);
  // A path absent on one side only has the kind not_found, so it is reported here as a difference.
  if (sa.type() != sb.type()) return fail("kinds differ at " + b.string());
  if (fs::is_symlink(sa)) return fs::read_symlink(a) == fs::read_symlink(b) || fail("links differ at " + b.string());
  if (fs::is_regular_file(sa)) return read_text(a) == read_text(b) || fail("bytes differ at " + b.string());
  // Sets remove the influence of directory order, and once they are equal each name in na also
  // exists under b.
  std::set<std::string> na, nb;
  for (auto& e : fs::directory_iterator(a)) na.insert(e.path().filename().string());
  for (auto& e : fs::directory_iterator(b)) nb.insert(e.path().filename().string());
  if (na != nb) return fail("names differ in " + b.string());
  for (const auto& n : na)
    if (!sameTree(a / n, b / n, why, false)) return false;
  return true;
}

bool sameTree(const fs::path& a, const fs::path& b, std::string* why) { return sameTree(a, b, why, true); }

int leftovers(const fs::path& root) {
  int n = 0;
  std::error_code ec;
  // The error_code forms do not throw on file errors: a missing root gives the end iterator and a
  // count of 0. The mark counts anywhere in a name.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().find(kTemporaryMark) != std::string::npos) ++n;
  return n;
}

void withoutPermissionOverride(const std::function<void()>& fn) {
  if (::geteuid() != 0) {
    fn();
    return;
  }
  // Capabilities belong to the thread: clear the two overrides from the
  // effective set and raise them again afterwards (they stay permitted).
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the capability interface splits 64 bits over two 32-bit elements. The two
  // overrides are numbers 1 and 2, so both lie in element 0.
  __user_cap_data_struct saved[2]{}, reduced[2]{};
  ::syscall(SYS_capget, &header, saved);
  reduced[0] = saved[0];
  reduced[1] = saved[1];
  reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  ::syscall(SYS_capset, &header, reduced);
  fn();
  ::syscall(SYS_capset, &header, saved);
}

}  // namespace zendri::installer::test
