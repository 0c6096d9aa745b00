// The dump's access list on Windows: the process's user alone, nothing inherited.
#include <windows.h>
// windows.h first: aclapi.h relies on its types.
#include <aclapi.h>
#include <gtest/gtest.h>

#include <string>

#include "dump_fixture.h"

namespace tallowcask {
namespace {

using testing::DumpTest;

// The process's user, as a SID copied into `buffer`.
PSID process_user(std::string* buffer) {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer->resize(size);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer->data(), size, &size));
  CloseHandle(token);
  return reinterpret_cast<TOKEN_USER*>(buffer->data())->User.Sid;
}

// Only the process's user may use the file (the system account aside, which Wine always adds):
// no allowing entry for Everyone, Users or anyone else, as a file made with defaults would have.
TEST_F(DumpTest, DumpIsReadableByItsOwnerOnly) {
  set("a1", "secret");
  ASSERT_EQ(save(path("dump")).rc, 0);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoA(path("dump").c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  std::string user_buffer;
  PSID user = process_user(&user_buffer);
  bool user_allowed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
      continue;
    PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    const bool is_user = EqualSid(sid, user) != 0;
    user_allowed = user_allowed || is_user;
    EXPECT_TRUE(is_user || IsWellKnownSid(sid, WinLocalSystemSid)) << "entry " << i;
  }
  EXPECT_TRUE(user_allowed);
  LocalFree(descriptor);
}

}  // namespace
}  // namespace tallowcask
