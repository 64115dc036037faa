/* A test-only stand-in for the system's name lookup, loaded with LD_PRELOAD:
 * getaddrinfo of the one name in QTA_SLOW_LOOKUP_NAME waits
 * QTA_SLOW_LOOKUP_MS milliseconds (default 30000) and then answers as for
 * 127.0.0.1. Every other name, and every name while the variable is unset,
 * goes to the system's own lookup unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  getaddrinfo_fn next = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  if (!next) return EAI_SYSTEM;
  const char* slow = getenv("QTA_SLOW_LOOKUP_NAME");
  if (node && slow && *slow && strcmp(node, slow) == 0) {
    const char* ms = getenv("QTA_SLOW_LOOKUP_MS");
    long wait = ms ? atol(ms) : 30000;
    struct timespec left = {wait / 1000, (wait % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
    node = "127.0.0.1";
  }
  return next(node, service, hints, res);
}
