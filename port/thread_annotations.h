// Clang's thread-safety attributes (-Wthread-safety), as macros that vanish for other compilers.
//
// Locks are declared as capabilities, fields name the lock that guards them (GUARDED_BY), and
// functions say which locks they take, release or need; clang then checks every access at
// compile time. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TALLOWCASK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TALLOWCASK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) TALLOWCASK_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY TALLOWCASK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(lock) TALLOWCASK_THREAD_ANNOTATION(guarded_by(lock))
#define PT_GUARDED_BY(lock) TALLOWCASK_THREAD_ANNOTATION(pt_guarded_by(lock))
#define REQUIRES(...) TALLOWCASK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TALLOWCASK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TALLOWCASK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TALLOWCASK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TALLOWCASK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TALLOWCASK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TALLOWCASK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TALLOWCASK_THREAD_ANNOTATION(no_thread_safety_analysis)
