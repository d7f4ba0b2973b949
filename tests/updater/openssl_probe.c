/* Stands in for a module that a caller's OpenSSL configuration names: it
   leaves a mark beside itself, named by the loading process, the moment any
   process loads it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_mark(void) {
  Dl_info info;
  if (!dladdr((void*)&leave_mark, &info) || !info.dli_fname) return;
  char mark[4096];
  snprintf(mark, sizeof mark, "%s.loaded-by-%ld", info.dli_fname, (long)getpid());
  int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}
