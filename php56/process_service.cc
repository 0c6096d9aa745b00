/*
 * Builds one SessionService on the first call and never deletes it, so references stay valid.
 */
#include "php56/process_service.h"

namespace tallowcask::php56 {

SessionService& process_service() {
  static SessionService* service = new SessionService(ServiceOptions{
      IdRules::kAnyKey, MissingSession::kFails, StampFrom::kRequestStart, system_clock()});
  return *service;
}

}  // namespace tallowcask::php56
