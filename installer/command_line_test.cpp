/*
 * Checks the command-line mode at two levels: parsing, the success line and folder resolution by
 * direct calls, and whole installations by starting the built program as a child process. For the
 * second kind, runInstaller sends the child's output to files in a temporary folder, waits for it
 * to end and hands back its exit status with both texts. Those tests are compiled only when
 * ZENDRI_PLUGIN_INSTALLER is defined, since its value is the path of the program to start.
 */
#include "installer/command_line.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "installer/install_tree_test_support.h"

extern char** environ;

namespace zendri::installer {
namespace {

using namespace test;

// Joins the ids in the order the choice holds them, so a comparison with the result checks the
// order as well as the selection.
std::string ids(const Choice& c) {
  std::vector<std::string> out;
  for (auto& p : c.plugins) out.push_back(p.id);
  return join(out, ",");
}

TEST(InstallerCommandLine, ChoosesPluginsAndFormatsAsTheArgumentsSay) {
  // In table order, which every expected list below follows whatever order the arguments use.
  const std::string all = "zendri-amp,zendri-eq,zendri-compressor,zendri-synth";
  struct Case {
    std::vector<std::string> args;
    std::string plugins;
    std::string formats;
  } cases[] = {
      {{"p", "--install", "all"}, all, "VST3,CLAP"},
      {{"p", "--install"}, all, "VST3,CLAP"},
      {{"p", "--install", "zendri-synth,zendri-amp"}, "zendri-amp,zendri-synth", "VST3,CLAP"},
      {{"p", "--install", "zendri-amp, zendri-eq"}, "zendri-amp", "VST3,CLAP"},
      {{"p", "--install", "zendri-eq,,zendri-eq,nonsense"}, "zendri-eq", "VST3,CLAP"},
      {{"p", "--install", "ZENDRI-AMP"}, "", "VST3,CLAP"},
      {{"p", "--install", "ALL"}, "", "VST3,CLAP"},
      {{"p", "--install", "all", "--formats", "CLAP"}, all, "CLAP"},
      {{"p", "--install", "all", "--formats", "vst3,,clap"}, all, "VST3,CLAP"},
      {{"p", "--install", "all", "--formats", "clap,vst3"}, all, "VST3,CLAP"},
      {{"p", "--install", "all", "--formats", "aax"}, all, ""},
      {{"p", "--install", "all", "--formats"}, all, "VST3,CLAP"},
      {{"p", "--formats", "clap", "--install", "zendri-eq"}, "zendri-eq", "CLAP"},
      // "--install" takes the next element whatever it is.
      {{"p", "--install", "--formats", "clap"}, "", "CLAP"},
      // Only the first occurrence of an option counts.
      {{"p", "--install", "zendri-eq", "--install", "zendri-amp", "--formats", "vst3", "--formats", "clap"},
       "zendri-eq", "VST3"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(join(c.args, " "));
    auto choice = parseCommandLine(c.args);
    // Has to be an ASSERT: the lines after it dereference the choice.
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(ids(*choice), c.plugins);
    EXPECT_EQ(join(labelsOf(choice->formats), ","), c.formats);
  }
  // Without "--install" the window starts, whatever else is there.
  EXPECT_FALSE(parseCommandLine({"p"}).has_value());
  // "--formats" alone makes no choice, and option names are matched with their case, unlike the
  // format values.
  EXPECT_FALSE(parseCommandLine({"p", "--formats", "vst3"}).has_value());
  EXPECT_FALSE(parseCommandLine({"p", "--INSTALL", "all"}).has_value());
}

TEST(InstallerCommandLine, OutcomeLines) {
  std::vector<Format> both{formats().begin(), formats().end()};
  EXPECT_EQ(successLine({"Zendri Amp", "Zendri EQ", "Zendri Compressor", "Zendri Synth"}, both),
            "installed: Zendri Amp, Zendri EQ, Zendri Compressor, Zendri Synth (VST3, CLAP)");
  // With no names the joined text is empty, so the space after the colon and the one before the
  // bracket meet.
  EXPECT_EQ(successLine({}, both), "installed:  (VST3, CLAP)");
  EXPECT_EQ(successLine({"Zendri EQ"}, {}), "installed: Zendri EQ ()");
}

TEST(InstallerFolders, DefaultsAndOverrides) {
  Folders d = resolveFolders({{"HOME", "/h"}}, "/h", "/opt/zendri");
  EXPECT_EQ(d.sourceRoot, "/opt/zendri/ZendriPlugins");
  // With no plug-in root set, each format has its own hidden folder under the home folder, as the
  // next two checks show.
  EXPECT_FALSE(d.pluginRoot.has_value());
  EXPECT_EQ(d.formatFolder(formats()[0]), "/h/.vst3");
  EXPECT_EQ(d.formatFolder(formats()[1]), "/h/.clap");
  EXPECT_EQ(d.collections, "/h/.local/share/Zendri Studio/Plug-Ins");
  EXPECT_EQ(resolveFolders({{"XDG_DATA_HOME", "/data"}}, "/h", "/x").collections, "/data/Zendri Studio/Plug-Ins");
  // A relative XDG_DATA_HOME is ignored in favour of the default under the home folder, unlike the
  // installer's own overrides, which accept relative paths.
  EXPECT_EQ(resolveFolders({{"XDG_DATA_HOME", "relative"}}, "/h", "/x").collections,
            "/h/.local/share/Zendri Studio/Plug-Ins");

  // A relative override is taken from the current working folder.
  Folders o = resolveFolders({{"ZENDRI_PLUGIN_DIR", "rel/plugins"}, {"ZENDRI_BUNDLED_PLUGINS", "/src"},
                              {"ZENDRI_PLUGIN_COLLECTIONS_DIR", "/col"}},
                             "/h", "/x");
  EXPECT_EQ(o.pluginRoot, fs::current_path() / "rel/plugins");
  // Under an overridden root the subfolder is "CLAP", not the ".clap" used in the home folder.
  EXPECT_EQ(o.formatFolder(formats()[1]), fs::current_path() / "rel/plugins/CLAP");
  EXPECT_EQ(o.sourceRoot, "/src");
  EXPECT_EQ(o.collections, "/col");
  EXPECT_EQ(homeFolder({{"HOME", "/somewhere"}}), "/somewhere");
  EXPECT_FALSE(homeFolder({}).empty());
}

#ifdef ZENDRI_PLUGIN_INSTALLER
struct ProgramRun {
  // Stays -1 when the program could not be started or was ended by a signal, so it matches neither
  // 0 nor 1, the statuses the tests expect.
  int status = -1;
  std::string out, err;
};

// The built program as a user starts it: its own argument vector and an
// environment of its own, from a working folder of the test's choosing.
ProgramRun runInstaller(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd) {
  TempDir io;
  // Owns the characters that argv points into. It must be complete before the pointers are taken,
  // because a later insertion could move the strings and leave them dangling; envStore follows the
  // same rule.
  std::vector<std::string> argStore{ZENDRI_PLUGIN_INSTALLER};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = env;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Files rather than pipes take the output: the parent reads nothing until the child has ended,
  // and a full pipe would block the child for good.
  posix_spawn_file_actions_addopen(&fa, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Changes the folder in the child alone, so the test process keeps its own. The change comes
  // before the program is executed, so a relative program path would be looked up from cwd.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  ProgramRun r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  // Read after the wait, when the output is complete, and before io goes out of scope with its
  // folder.
  r.out = read_text(io / "out");
  r.err = read_text(io / "err");
  return r;
}

TEST(InstallerProgram, InstallsFromTheCommandLine) {
  TempDir t;
  makeSource(t / "source");
  fs::create_directories(t / "home");
  // The child gets these two variables and nothing from the test's environment. "source" is
  // relative and resolves because each run below starts in t.path().
  std::vector<std::string> env{"HOME=" + (t / "home").string(), "ZENDRI_BUNDLED_PLUGINS=source"};

  ProgramRun r = runInstaller({"--install", "zendri-synth,zendri-amp"}, env, t.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The arguments name the synth first; the line follows the table.
  EXPECT_EQ(r.out, "installed: Zendri Amp, Zendri Synth (VST3, CLAP)\n");
  // With both formats chosen, the CLAP item is placed as a link while the VST3 bundle is a real
  // folder.
  EXPECT_TRUE(fs::is_symlink(t / "home/.clap/Zendri Amp.clap"));
  EXPECT_TRUE(fs::is_directory(t / "home/.vst3/Zendri Synth.vst3"));

  r = runInstaller({"--install"}, env, t.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed: Zendri Amp, Zendri EQ, Zendri Compressor, Zendri Synth (VST3, CLAP)\n");

  // A relative plug-in root lies under the working folder.
  env.push_back("ZENDRI_PLUGIN_DIR=rel");
  r = runInstaller({"--install", "zendri-eq", "--formats", "VST3"}, env, t.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed: Zendri EQ (VST3)\n");
  EXPECT_TRUE(fs::is_directory(t / "rel/VST3/Zendri EQ.vst3"));

  // Takes away the VST3 sources, so the next run has to fail: status 1, nothing on standard output
  // and the reason on standard error.
  fs::remove_all(t / "source/VST3");
  r = runInstaller({"--install", "all"}, env, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix. The rest, a path in the temporary folder, differs from run to run.
  EXPECT_EQ(r.err.rfind("install failed: missing source \"", 0), 0u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

TEST(InstallerProgram, TheBuildTreeFolderHoldsTheBuiltBundles) {
  if (builtCompressorBundle().empty()) GTEST_SKIP() << "this build has no compressor bundle";
  TempDir t;
  // No ZENDRI_BUNDLED_PLUGINS here, so the program falls back to its default source folder, which
  // is what this test is about.
  ProgramRun r = runInstaller({"--install", "zendri-compressor"}, {"HOME=" + t.path().string()}, t.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sameTree(builtCompressorBundle(), t / ".vst3/Zendri Compressor.vst3"));
}

TEST(InstallerProgram, WithoutADisplayTheWindowModeSaysSo) {
  TempDir t;
  // Without "--install" the program goes for the window, and an environment holding only HOME
  // names no display, so this fails the same way on a desktop as on a build machine.
  ProgramRun r = runInstaller({"--formats", "vst3"}, {"HOME=" + t.path().string()}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("use --install"), std::string::npos) << r.err;
}
#endif

}  // namespace
}  // namespace zendri::installer
