// ForkRegistry<T>: the live objects of one type that keep threads and locks of their own, so
// that the fork handlers (port/fork.h) reach every one: before fork() they take each object's
// locks, so that the child inherits none held by a thread it will not have; after it the parent
// releases them, and the child first lets each object forget the parent's threads.
//
// T names ForkRegistry<T> a friend and gives it:
//   T* next_live_ = nullptr;     the registry's link, touched only by the registry
//   void lock_for_fork();        takes every lock its threads may hold, in its own nesting order
//   void unlock_after_fork();    releases them
//   void after_fork_in_child();  in the child, with those locks held: forgets the parent's threads
//
// Thread rules: add() (in T's constructor) and remove() (in its destructor, once its threads are
// stopped) from any thread; the first add() of a T registers its handlers. The handlers run in
// the forking thread and hold the registry's mutex from prepare to parent or child, so no object
// comes or goes during a fork. An object's locks are taken after the registry's mutex and never
// the reverse: T must not add or remove while holding one of them.
#pragma once

#include <mutex>

#include "port/fork.h"

namespace tallowcask::port {

template <typename T>
class ForkRegistry {
 public:
  static void add(T* item) {
    static std::once_flag installed;
    std::call_once(installed, [] { on_fork(&prepare, &parent, &child); });
    std::lock_guard<std::mutex> live(mutex());
    item->next_live_ = head();
    head() = item;
  }

  static void remove(T* item) {
    std::lock_guard<std::mutex> live(mutex());
    for (T** link = &head(); *link != nullptr; link = &(*link)->next_live_) {
      if (*link == item) {
        *link = item->next_live_;
        return;
      }
    }
  }

 private:
  // Never destroyed: a fork or a late destructor may come after static destruction began.
  static std::mutex& mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
  }
  static T*& head() {
    static T* head = nullptr;
    return head;
  }

  static void prepare() {
    mutex().lock();
    for (T* item = head(); item != nullptr; item = item->next_live_)
      item->lock_for_fork();
  }

  static void release_all() {
    for (T* item = head(); item != nullptr; item = item->next_live_)
      item->unlock_after_fork();
    mutex().unlock();
  }

  static void parent() { release_all(); }

  // The forking thread holds every lock and is the child's only thread.
  static void child() {
    for (T* item = head(); item != nullptr; item = item->next_live_)
      item->after_fork_in_child();
    release_all();
  }
};

}  // namespace tallowcask::port
