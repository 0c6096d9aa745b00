#include "process_model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void report_several_processes(const char* sapi_name) {
  const char* reason = several_processes_reason(sapi_name);
  if (reason == nullptr)
    return;
  std::fprintf(stderr,
               "tallowcask: %s, and each process keeps its own sessions: visitors will lose "
               "their sessions between requests; serve from a single process\n",
               reason);
}

}  // namespace tallowcask::phpext
