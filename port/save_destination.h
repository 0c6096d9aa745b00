// Whether a file can be saved at a path: looked at once, at start-up, so that an operator hears
// of a save path that cannot work before the sessions it was meant to keep are gone.
//
// Pure look-ups of the file system (nothing is created); safe from any thread.
#pragma once

#include <cstddef>

namespace tallowcask::port {

enum class Destination {
  kUsable,            // the folder exists and this process may create files in it
  kFolderMissing,     // the folder does not exist (or a part of the way to it)
  kFolderUnwritable,  // the folder exists but this process may not create files in it
  kIsFolder,          // the path itself names a folder
  // Group or others may create names in the folder (a sticky bit included): another local user
  // could plant a file or FIFO at a name beside the dump before this process makes it
  // (PATH.lock, PATH.journal.next, PATH.store) and hold it there, stalling or switching off
  // persistence. The sticky bit only keeps them from removing or renaming this user's files,
  // not from planting their own, which this process then cannot move either. Where the
  // platform has no modes, never.
  kFolderShared,
};

// Looks at `path`'s folder (its directory part, "." for none) and at `path` itself. For
// anything but kUsable, `reason` receives the system's words for it ("No such file or
// directory", "Permission denied"; for kFolderShared the folder's mode, "mode 1777"),
// NUL-terminated within `reason_size` bytes.
Destination check_save_destination(const char* path, char* reason, size_t reason_size);

}  // namespace tallowcask::port
