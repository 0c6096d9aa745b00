#include "process_service.h"

#include <cstring>

#include "SAPI.h"

namespace tallowcask::phpext {
namespace {

// PHP's command line runs one script and ends: its reads reclaim their own share, instead of
// starting a thread only to stop it at the script's end. Servers reclaim with a thread.
Reclaiming reclaiming_for(const char* sapi) {
  const bool one_script =
      sapi != nullptr && (std::strcmp(sapi, "cli") == 0 || std::strcmp(sapi, "phpdbg") == 0);
  return one_script ? Reclaiming::kOnRequests : Reclaiming::kInBackground;
}

}  // namespace

// Never destroyed: sessions live until the process ends.
SessionService& process_service() {
  static SessionService* service = new SessionService(ServiceOptions{
      IdRules::kPhp, MissingSession::kReadsEmpty, StampFrom::kClock, system_clock(),
      Persistence::kShared, Lifetimes::kEnforced, true, reclaiming_for(sapi_module.name)});
  return *service;
}

}  // namespace tallowcask::phpext
