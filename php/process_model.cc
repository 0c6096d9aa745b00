#include "process_model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace tallowcask::phpext {
namespace {

long env_number(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? 0 : std::strtol(value, nullptr, 10);
}

}  // namespace

const char* several_processes_reason(const char* sapi_name) {
  if (sapi_name == nullptr)
    return nullptr;
  if (std::strcmp(sapi_name, "fpm-fcgi") == 0)
    return "php-fpm serves requests from a pool of worker processes";
  if (std::strcmp(sapi_name, "cgi-fcgi") == 0 && env_number("PHP_FCGI_CHILDREN") > 0)
    return "php-cgi serves requests from PHP_FCGI_CHILDREN child processes";
  if (std::strcmp(sapi_name, "cli-server") == 0 && env_number("PHP_CLI_SERVER_WORKERS") > 1)
    return "the built-in server serves requests from PHP_CLI_SERVER_WORKERS worker processes";
  return nullptr;
}

// The query codes of Apache's ap_mpm.h.
constexpr int kMpmQueryMaxRequestsPerChild = 11;  // AP_MPMQ_MAX_REQUESTS_DAEMON
constexpr int kMpmQueryMaxChildren = 12;          // AP_MPMQ_MAX_DAEMONS

const char* apache_children_reason(const char* sapi_name, char* buffer, unsigned size) {
#if defined(_WIN32)
  (void)sapi_name;
  (void)buffer;
  (void)size;
  return nullptr;
#else
  if (sapi_name == nullptr || std::strcmp(sapi_name, "apache2handler") != 0)
    return nullptr;
  using MpmQuery = int (*)(int, int*);
  using ShowMpm = const char* (*)();
  auto query = reinterpret_cast<MpmQuery>(dlsym(RTLD_DEFAULT, "ap_mpm_query"));
  auto show = reinterpret_cast<ShowMpm>(dlsym(RTLD_DEFAULT, "ap_show_mpm"));
  int children = 0;
  if (query == nullptr || query(kMpmQueryMaxChildren, &children) != 0 || children <= 1)
    return nullptr;
  int recycle_after = 0;
  query(kMpmQueryMaxRequestsPerChild, &recycle_after);
  const char* mpm = show != nullptr ? show() : nullptr;
  std::snprintf(
      buffer, size, "Apache's %s MPM may run up to %d child processes%s", mpm != nullptr ? mpm : "",
      children,
      recycle_after > 0 ? " and replaces each after MaxConnectionsPerChild connections" : "");
  return buffer;
#endif
}

const char* host_processes(const char* sapi_name, char* buffer, unsigned size) {
  const char* reason = several_processes_reason(sapi_name);
  if (reason == nullptr)
    reason = apache_children_reason(sapi_name, buffer, size);
  return reason != nullptr ? reason : "one process serves every request";
}

}  // namespace tallowcask::phpext
