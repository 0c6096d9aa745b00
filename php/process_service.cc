#include "process_service.h"

namespace tallowcask::phpext {

// Never destroyed: sessions live until the process ends.
SessionService& process_service() {
  static SessionService* service = new SessionService(
      ServiceOptions{IdRules::kPhp, MissingSession::kReadsEmpty, StampFrom::kClock, system_clock(),
                     Persistence::kJournal, Lifetimes::kEnforced});
  return *service;
}

}  // namespace tallowcask::phpext
