// Preloaded by the slow-resolver tests: looking up "slow.invalid" takes 5 s (as a stalled DNS
// server would); every other name goes to the C library's own getaddrinfo.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

extern "C" {

// Lets a test see that the shim is in place.
int sidecar_slow_resolver_shim = 1;

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::strcmp(node, "slow.invalid") == 0) ::sleep(5);
  return real(node, service, hints, res);
}

}  // extern "C"
