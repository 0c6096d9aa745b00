/*
 * Decides from the SAPI's name whether the host spreads requests over several processes, and draws
 * two things from the answer: a sentence for display and the path of the store file a pool shares.
 * Both go through one check, which tries the name and two environment variables first, then
 * Apache's MPM. A null reason means one process, giving the fixed sentence or an empty path. Each
 * process works the path out alone, so processes meet at one file only while every part of the
 * hashed name is equal in them.
 */
#include "process_model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "port/pool_store.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace tallowcask::phpext {
namespace {

// An unset variable or one without a leading number counts as 0, and trailing text is ignored:
// "4x" gives 4.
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
  // One child is enough here, while the built-in server below needs a count of at least 2.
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
  // Looked up at run time so that the module also loads in hosts that lack Apache's symbols, where
  // dlsym gives null.
  auto query = reinterpret_cast<MpmQuery>(dlsym(RTLD_DEFAULT, "ap_mpm_query"));
  auto show = reinterpret_cast<ShowMpm>(dlsym(RTLD_DEFAULT, "ap_show_mpm"));
  int children = 0;
  if (query == nullptr || query(kMpmQueryMaxChildren, &children) != 0 || children <= 1)
    return nullptr;
  int recycle_after = 0;
  // The result is not checked: if nothing is stored, recycle_after stays 0 and the text leaves out
  // the recycling part.
  query(kMpmQueryMaxRequestsPerChild, &recycle_after);
  const char* mpm = show != nullptr ? show() : nullptr;
  std::snprintf(
      buffer, size, "Apache's %s MPM may run up to %d child processes%s", mpm != nullptr ? mpm : "",
      children,
      recycle_after > 0 ? " and replaces each after MaxConnectionsPerChild connections" : "");
  return buffer;
#endif
}

namespace {

// Why the host spreads its requests over several processes; null when one serves them all.
const char* spread_reason(const char* sapi_name, char* buffer, unsigned size) {
  // Null for Apache too, so its MPM is asked next; `buffer` is written only then.
  const char* reason = several_processes_reason(sapi_name);
  return reason != nullptr ? reason : apache_children_reason(sapi_name, buffer, size);
}

}  // namespace

const char* host_processes(const char* sapi_name, char* buffer, unsigned size) {
  const char* reason = spread_reason(sapi_name, buffer, size);
  return reason != nullptr ? reason : "one process serves every request";
}

namespace {

// FNV-1a, 64 bits: names a pool's file; the pools of one user are a handful.
uint64_t name_hash(const std::string& name) {
  uint64_t hash = 14695981039346656037ull;
  // Bytes are taken unsigned, so those above 127 are not sign-extended into the hash; the product
  // wraps modulo 2^64.
  for (const unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Apache's ServerRoot (ap_server_root, looked up at run time), or "".
std::string apache_server_root() {
#if defined(_WIN32)
  return "";
#else
  // The symbol is a pointer variable, so dlsym yields its address: both levels are tested before
  // the text is read.
  auto* root = static_cast<const char* const*>(dlsym(RTLD_DEFAULT, "ap_server_root"));
  return root != nullptr && *root != nullptr ? *root : "";
#endif
}

}  // namespace

std::string pool_store_path(const char* sapi_name) {
  char buffer[256];
  if (sapi_name == nullptr || spread_reason(sapi_name, buffer, sizeof buffer) == nullptr)
    return "";
  const std::string folder = port::private_store_folder();
  if (folder.empty())
    return "";
  // The newlines keep neighbouring parts apart: "a" then "bc" must not hash like "ab" then "c".
  std::string name = std::string(sapi_name) + "\n" + std::to_string(port::user_id()) + "\n";
  if (std::strcmp(sapi_name, "fpm-fcgi") == 0)
    name += port::process_command_line(0) + "\n";
  else if (std::strcmp(sapi_name, "apache2handler") == 0)
    name += apache_server_root() + "\n";
  name += port::process_command_line(port::parent_process());
  // The name takes 6 characters, 16 hex digits and the terminator, 23 of the 32 bytes.
  char file[32];
  std::snprintf(file, sizeof file, "/pool-%016llx",
                static_cast<unsigned long long>(name_hash(name)));
  return folder + file;
}

}  // namespace tallowcask::phpext
