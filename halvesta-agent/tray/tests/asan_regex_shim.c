/* Preloaded into a sanitizer build of the agent for the desktop test only.
 * Mesa's driver configuration compiles and runs a POSIX regular expression
 * while WebKit sets up its display; through the address sanitizer's regcomp
 * interceptor the regex's lock comes out held and regexec waits for ever.
 * These three go straight to the C library's own versions. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <regex.h>

static void* c_library(void) {
  static void* handle;
  if (!handle) handle = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  return handle;
}

int regcomp(regex_t* preg, const char* pattern, int flags) {
  static int (*real)(regex_t*, const char*, int);
  if (!real) real = (int (*)(regex_t*, const char*, int))dlvsym(c_library(), "regcomp", "GLIBC_2.2.5");
  return real(preg, pattern, flags);
}

int regexec(const regex_t* preg, const char* text, size_t n, regmatch_t match[], int flags) {
  static int (*real)(const regex_t*, const char*, size_t, regmatch_t[], int);
  if (!real)
    real = (int (*)(const regex_t*, const char*, size_t, regmatch_t[], int))dlvsym(c_library(), "regexec", "GLIBC_2.3.4");
  return real(preg, text, n, match, flags);
}

void regfree(regex_t* preg) {
  static void (*real)(regex_t*);
  if (!real) real = (void (*)(regex_t*))dlvsym(c_library(), "regfree", "GLIBC_2.2.5");
  real(preg);
}
