/* Paths in the source and build trees that a target is given at build time
   (cmake/Zendri.cmake, zendri_root_paths()). The compile definition holds the
   path from its tree's root and this call adds the root, which only
   build_root.cpp sees: the compiler cache then finds a test's objects again
   in another checkout or build folder. Force-included where it is used. */
#ifndef ZENDRI_BUILD_ROOT_H
#define ZENDRI_BUILD_ROOT_H
#ifdef __cplusplus
extern "C" {
#endif
/* root 0: the source tree, 1: the build tree. The text lives as long as the
   process; the same arguments give the same pointer. */
const char* zendri_build_rooted(int root, const char* relative);
#ifdef __cplusplus
}
#endif
#endif
