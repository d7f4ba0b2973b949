// Plays a program that was just updated: relaunches the tree under the
// prefix given as its first argument, passing on every argument.

#include "updater/linux/linux_installer.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  quorvel::updater::linux_installer::Settings settings;
  settings.prefix = argv[1];
  auto relaunched = quorvel::updater::linux_installer::make(settings)->relaunch();
  std::fprintf(stderr, "%s\n", relaunched ? "returned" : relaunched.error().c_str());
  return 1;
}
