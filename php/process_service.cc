#include "process_service.h"

namespace tallowcask::phpext {

// Never destroyed: sessions live until the process ends.
SessionService& process_service() {
  static SessionService* service = new SessionService(
      ServiceOptions{IdRules::kPhp, MissingSession::kReadsEmpty, StampFrom::kRequestStart,
                     system_clock(), Persistence::kJournal});
  return *service;
}

}  // namespace tallowcask::phpext
