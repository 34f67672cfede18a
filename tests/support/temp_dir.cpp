/*
 * Makes a uniquely named folder and, on destruction, restores owner permissions down the tree
 * before deleting it.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

namespace zendri::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp fills in the six X's in place, so pattern then holds the real name.
  std::string pattern = (fs::temp_directory_path() / "zendri-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("could not make a temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A folder without write permission would keep its entries.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // Folders are yielded before being entered, so access comes in time; symlinks are skipped to
  // spare their targets.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

}  // namespace zendri::test
