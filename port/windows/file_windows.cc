#include <windows.h>
// windows.h first: the headers below rely on its types.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port/file.h"
#include "port/file_faults.h"

namespace tallowcask::port {
namespace {

// Security attributes whose access list grants the process's user full access and nobody
// else anything, with nothing inherited from the directory: a new file that only its owner
// may read or write.
class OwnerOnly {
 public:
  OwnerOnly() = default;
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  ~OwnerOnly() {
    std::free(acl_);
    std::free(user_);
  }

  // Builds the attributes; false when the system refused any step.
  bool init() {
    if (!read_user())
      return false;
    PSID sid = static_cast<TOKEN_USER*>(user_)->User.Sid;
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_ = static_cast<ACL*>(std::malloc(acl_size));
    if (acl_ == nullptr || !InitializeAcl(acl_, acl_size, ACL_REVISION) ||
        !AddAccessAllowedAce(acl_, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl_, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return false;
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return true;
  }

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  // The process's own user: the one that reads the file back at the next start.
  bool read_user() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
      return false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_ = size != 0 ? std::malloc(size) : nullptr;
    const bool ok =
        user_ != nullptr && GetTokenInformation(token, TokenUser, user_, size, &size) != 0;
    CloseHandle(token);
    return ok;
  }

  void* user_ = nullptr;
  ACL* acl_ = nullptr;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

constexpr int kNameAttempts = 64;
constexpr char kTempInfix[] = ".tmp-";
std::atomic<unsigned> temp_counter{0};

HANDLE handle_of(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

// "<destination>.tmp-<process>-<counter>" in a fresh malloc'd string, or null.
char* temp_name(const char* destination) {
  const size_t size = std::strlen(destination) + 32;
  auto* name = static_cast<char*>(std::malloc(size));
  if (name == nullptr)
    return nullptr;
  std::snprintf(name, size, "%s%s%lu-%u", destination, kTempInfix,
                static_cast<unsigned long>(GetCurrentProcessId()), temp_counter.fetch_add(1));
  return name;
}

// Creates `name` if no file has it, shared with nobody while open (so no cleaner can open or
// remove it); INVALID_HANDLE_VALUE otherwise.
HANDLE create_new(const char* name, OwnerOnly& security) {
  return CreateFileA(name, GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The directory part of `path` with its separator ("" when it has none), as a std-free copy.
size_t directory_length(const char* path) {
  const char* slash = std::strrchr(path, '\\');
  const char* forward = std::strrchr(path, '/');
  if (forward != nullptr && (slash == nullptr || forward > slash))
    slash = forward;
  return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

// Opens `path` for reading when it is a plain disk file: no directory, no device, and with
// `refuse_links` no link (reparse point) either, which is then never followed. `share` is what
// others may do with the file meanwhile.
FileHandle open_disk_file(const char* path, bool refuse_links, DWORD share, OpenRefusal* refusal) {
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *refusal = is_missing(GetLastError()) ? OpenRefusal::kMissing : OpenRefusal::kSystemError;
    return kNoFile;
  }
  if (refuse_links && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    *refusal = OpenRefusal::kLink;
    return kNoFile;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *refusal = OpenRefusal::kNotRegular;
    return kNoFile;
  }
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN |
                      (refuse_links ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE handle = CreateFileA(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *refusal = is_missing(GetLastError()) ? OpenRefusal::kMissing : OpenRefusal::kSystemError;
    return kNoFile;
  }
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    *refusal = OpenRefusal::kNotRegular;
    return kNoFile;
  }
  *refusal = OpenRefusal::kNone;
  return reinterpret_cast<FileHandle>(handle);
}

}  // namespace

// Windows has no owners and modes in the POSIX sense: the access list of the directory rules.
// Links (reparse points) and folders are refused, and only a plain disk file is handed out.
FileHandle open_kept(const char* path, KeptAccess access, bool create, OpenRefusal* refusal,
                     int64_t* owner) {
  *owner = -1;
  if (access == KeptAccess::kRead && !create)
    return open_disk_file(path, true, FILE_SHARE_READ, refusal);
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    *refusal = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? OpenRefusal::kLink
                                                                : OpenRefusal::kNotRegular;
    return kNoFile;
  }
  const DWORD rights = access == KeptAccess::kRead     ? GENERIC_READ
                       : access == KeptAccess::kAppend ? GENERIC_READ | FILE_APPEND_DATA
                                                       : GENERIC_READ | GENERIC_WRITE;
  HANDLE handle = CreateFileA(path, rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *refusal = is_missing(GetLastError()) ? OpenRefusal::kMissing : OpenRefusal::kSystemError;
    return kNoFile;
  }
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    *refusal = OpenRefusal::kNotRegular;
    return kNoFile;
  }
  *refusal = OpenRefusal::kNone;
  return reinterpret_cast<FileHandle>(handle);
}

OpenRefusal inspect_kept(const char* path, int64_t* owner) {
  *owner = -1;
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return is_missing(GetLastError()) ? OpenRefusal::kMissing : OpenRefusal::kSystemError;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return OpenRefusal::kLink;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? OpenRefusal::kNotRegular
                                                      : OpenRefusal::kNone;
}

int set_aside(const char* path, char* aside, size_t size) {
  std::snprintf(aside, size, "%s.in-the-way-%lld", path, static_cast<long long>(GetTickCount64()));
  return MoveFileExA(path, aside, 0) ? 0 : -1;
}

const char* describe_refusal(const char* path, OpenRefusal refusal, int64_t, char* buffer,
                             size_t size) {
  const char* what = refusal == OpenRefusal::kLink         ? "is a link, which is never followed"
                     : refusal == OpenRefusal::kNotRegular ? "is not a regular file"
                     : refusal == OpenRefusal::kMissing    ? "does not exist"
                                                           : "cannot be opened";
  std::snprintf(buffer, size, "%s %s: remove it or move it away", path, what);
  return buffer;
}

FileHandle open_trusted(const char* path, OpenRefusal* refusal, int64_t* owner) {
  *owner = -1;
  return open_disk_file(path, true, FILE_SHARE_READ, refusal);
}

FileHandle open_regular(const char* path, OpenRefusal* refusal) {
  return open_disk_file(path, false, FILE_SHARE_READ | FILE_SHARE_WRITE, refusal);
}

int64_t process_user() {
  return -1;
}

int64_t file_size(FileHandle file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_of(file), &size))
    return -1;
  return static_cast<int64_t>(size.QuadPart);
}

int64_t read_some(FileHandle file, void* into, size_t count) {
  if (file_fault_due(FileStep::kRead)) {
    SetLastError(ERROR_READ_FAULT);
    return -1;
  }
  DWORD got = 0;
  const DWORD asked = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
  if (!ReadFile(handle_of(file), into, asked, &got, nullptr))
    return -1;
  return static_cast<int64_t>(got);
}

void advise_sequential(FileHandle) {}

int close_file(FileHandle file) {
  const BOOL closed = CloseHandle(handle_of(file));
  if (file_fault_due(FileStep::kClose)) {
    SetLastError(ERROR_WRITE_FAULT);
    return -1;
  }
  return closed ? 0 : -1;
}

int create_temp_beside(const char* destination, TempFile* file) {
  if (file_fault_due(FileStep::kCreateTemp)) {
    SetLastError(ERROR_DISK_FULL);
    return -1;
  }
  OwnerOnly security;
  if (!security.init())
    return -1;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    char* name = temp_name(destination);
    if (name == nullptr)
      return -1;
    HANDLE handle = create_new(name, security);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      std::free(name);
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
        continue;
      SetLastError(error);
      return -1;
    }
    file->file = reinterpret_cast<FileHandle>(handle);
    file->path = name;
    return 0;
  }
  return -1;
}

void release_temp_path(TempFile* file) {
  std::free(file->path);
  file->path = nullptr;
}

// A live save's file is open with no sharing, so deleting it fails: only stale ones go.
int remove_stale_temps(const char* destination) {
  const size_t length = std::strlen(destination);
  auto* pattern = static_cast<char*>(std::malloc(length + sizeof(kTempInfix) + 2));
  auto* victim = static_cast<char*>(std::malloc(length + MAX_PATH + 2));
  int removed = 0;
  if (pattern != nullptr && victim != nullptr) {
    std::snprintf(pattern, length + sizeof(kTempInfix) + 2, "%s%s*", destination, kTempInfix);
    const size_t dir_length = directory_length(destination);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
            0)
          continue;
        std::memcpy(victim, destination, dir_length);
        std::snprintf(victim + dir_length, MAX_PATH + 2, "%s", found.cFileName);
        if (DeleteFileA(victim))
          ++removed;
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
  }
  std::free(pattern);
  std::free(victim);
  return removed;
}

int64_t write_some(FileHandle file, const void* bytes, size_t count) {
  switch (write_fault(&count)) {
    case WriteFault::kIoError:
      SetLastError(ERROR_WRITE_FAULT);
      return -1;
    case WriteFault::kDiskFull:
      SetLastError(ERROR_DISK_FULL);
      return -1;
    case WriteFault::kNone:
      break;
  }
  DWORD put = 0;
  const DWORD asked = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
  if (!WriteFile(handle_of(file), bytes, asked, &put, nullptr) || put == 0)
    return -1;
  return static_cast<int64_t>(put);
}

int sync_file(FileHandle file) {
  if (file_fault_due(FileStep::kSync)) {
    SetLastError(ERROR_WRITE_FAULT);
    return -1;
  }
  return FlushFileBuffers(handle_of(file)) ? 0 : -1;
}

// Windows writes a file's cached pages out on its own schedule and has no call to start it.
void start_writeback(FileHandle, uint64_t, uint64_t) {}

PathKind path_kind(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return is_missing(GetLastError()) ? PathKind::kMissing : PathKind::kUnknown;
  if ((attributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
    return PathKind::kOther;
  return PathKind::kRegular;
}

// Write-through: the move is on the disk when the call returns.
int replace_file(const char* from, const char* to) {
  if (file_fault_due(FileStep::kReplace)) {
    SetLastError(ERROR_WRITE_FAULT);
    return -1;
  }
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

int move_aside(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

// replace_file already waits for the move to reach the disk; there is no directory to sync.
int sync_directory_of(const char*) {
  if (file_fault_due(FileStep::kSyncDirectory)) {
    SetLastError(ERROR_WRITE_FAULT);
    return -1;
  }
  return 0;
}

int remove_file(const char* path) {
  return DeleteFileA(path) ? 0 : -1;
}

// An absolute path (a drive letter and colon, or two slashes of a network share) comes back
// exactly as given, so that messages name the file as the operator wrote it.
char* absolute_path(const char* path) {
  const bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  const bool unc = (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
  if (drive || unc) {
    const size_t size = std::strlen(path) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr)
      std::memcpy(copy, path, size);
    return copy;
  }
  return _fullpath(nullptr, path, 0);
}

const char* error_name() {
  return "";
}

bool folder_gone(const char* path) {
  const size_t length = directory_length(path);
  if (length == 0)
    return false;
  char* directory = static_cast<char*>(std::malloc(length + 1));
  if (directory == nullptr)
    return false;
  std::memcpy(directory, path, length);
  directory[length] = '\0';
  const DWORD attributes = GetFileAttributesA(directory);
  const bool gone = attributes == INVALID_FILE_ATTRIBUTES && is_missing(GetLastError());
  std::free(directory);
  return gone;
}

const char* describe_error(char* buffer, size_t size) {
  const DWORD error = GetLastError();
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, buffer, static_cast<DWORD>(size), nullptr);
  if (length == 0) {
    std::snprintf(buffer, size, "system error %lu", static_cast<unsigned long>(error));
  } else {
    // FormatMessage ends its text with a period and a line break: a reason goes mid-sentence.
    size_t end = length;
    while (end > 0 &&
           (buffer[end - 1] == '\n' || buffer[end - 1] == '\r' || buffer[end - 1] == '.'))
      --end;
    buffer[end] = '\0';
  }
  return buffer;
}

}  // namespace tallowcask::port
