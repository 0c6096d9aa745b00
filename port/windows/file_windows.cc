#include <windows.h>
// windows.h first: the headers below rely on its types.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "port/file.h"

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
std::atomic<unsigned> temp_counter{0};

// "<destination>.tmp-<process>-<counter>" in a fresh malloc'd string, or null.
char* temp_name(const char* destination) {
  const size_t size = std::strlen(destination) + 32;
  auto* name = static_cast<char*>(std::malloc(size));
  if (name == nullptr)
    return nullptr;
  std::snprintf(name, size, "%s.tmp-%lu-%u", destination,
                static_cast<unsigned long>(GetCurrentProcessId()), temp_counter.fetch_add(1));
  return name;
}

// Creates `name` if no file has it; INVALID_HANDLE_VALUE otherwise.
HANDLE create_new(const char* name, OwnerOnly& security) {
  return CreateFileA(name, GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Wraps the handle in a binary stdio stream; on failure the handle is closed.
std::FILE* binary_stream(HANDLE handle) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, "wb");
  if (stream == nullptr)
    _close(fd);
  return stream;
}

}  // namespace

int create_temp_beside(const char* destination, TempFile* file) {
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
      return -1;
    }
    std::FILE* stream = binary_stream(handle);
    if (stream == nullptr) {
      DeleteFileA(name);
      std::free(name);
      return -1;
    }
    file->stream = stream;
    file->path = name;
    return 0;
  }
  return -1;
}

void release_temp_path(TempFile* file) {
  std::free(file->path);
  file->path = nullptr;
}

int flush_stream(std::FILE* stream) {
  return std::fflush(stream) == 0 ? 0 : -1;
}

int sync_stream(std::FILE* stream) {
  const intptr_t handle = _get_osfhandle(_fileno(stream));
  if (handle == -1)
    return -1;
  return FlushFileBuffers(reinterpret_cast<HANDLE>(handle)) ? 0 : -1;
}

int close_stream(std::FILE* stream) {
  return std::fclose(stream) == 0 ? 0 : -1;
}

// Write-through: the move is on the disk when the call returns.
int replace_file(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

// replace_file already waits for the move to reach the disk; there is no directory to sync.
int sync_directory_of(const char*) {
  return 0;
}

int remove_file(const char* path) {
  return DeleteFileA(path) ? 0 : -1;
}

std::FILE* open_for_reading(const char* path) {
  return std::fopen(path, "rb");
}

int64_t file_size(std::FILE* stream) {
  struct _stat64 status;
  if (_fstat64(_fileno(stream), &status) != 0)
    return -1;
  return static_cast<int64_t>(status.st_size);
}

}  // namespace tallowcask::port
