/*
 * Hands every caller one service, built on first use.
 */
#include "host/process_service.h"

namespace tallowcask::host {

SessionService& process_service() {
  // Never deleted, so exit runs no destructor.
  static SessionService* service = new SessionService(ServiceOptions{
      IdRules::kAnyKey, MissingSession::kFails, StampFrom::kRequestStart, system_clock()});
  return *service;
}

}  // namespace tallowcask::host
