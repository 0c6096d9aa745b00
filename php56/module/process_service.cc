#include "php56/module/process_service.h"

namespace tallowcask::php56 {

SessionService& process_service() {
  // Sessions stay until gc removes them, and a save path that cannot work shows only at the
  // save, as the module has always done.
  static SessionService* service = new SessionService(
      ServiceOptions{IdRules::kAnyKey, MissingSession::kFails, StampFrom::kRequestStart,
                     system_clock(), Persistence::kDumpAtStop, Lifetimes::kOnlyByGc,
                     /*check_dump_path=*/false});
  return *service;
}

}  // namespace tallowcask::php56
