// The module's start-up and shutdown as the host runs them: the dump file named by
// "tallowcask.save_path" is loaded at start-up and written at shutdown.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/php56/loaded_module.h"

namespace tallowcask::testing {
namespace {

using Lifecycle = LoadedModule;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::string read_session(const SessionModule* handler, const std::string& id) {
  std::string value;
  return SessionRequest(handler).read(id, &value) == 0 ? value : "(none)";
}

// Runs a command line; Windows' shell drops the outermost quotes, so they are doubled there.
int run(const std::string& command) {
#if defined(_WIN32)
  return std::system(("\"" + command + "\"").c_str());
#else
  return std::system(command.c_str());
#endif
}

TEST_F(Lifecycle, EmptySettingKeepsSessionsOnlyInMemory) {
  CaptureStderr();
  start_fresh();
  SessionRequest(handler()).write("a1", "v");
  host_.shutdown();
  standin::StandinHost next;
  start_fresh(next);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(read_session(next.handler(), "a1"), "(none)");
}

TEST_F(Lifecycle, MissingFileStartsSilentlyAndIsWrittenAtShutdown) {
  const std::string dump = temp_path("dump");
  CaptureStderr();
  start_fresh(dump_at(dump));
  EXPECT_EQ(GetCapturedStderr(), "");
  SessionRequest(handler()).write("b1", "survives");
  host_.shutdown();
  EXPECT_TRUE(std::filesystem::exists(dump));
  standin::StandinHost next;
  start_fresh(next, dump_at(dump));
  EXPECT_EQ(read_session(next.handler(), "b1"), "survives");
}

TEST_F(Lifecycle, UnwritableDirectoryReportsAtShutdown) {
  const std::string not_a_directory = temp_path("file");
  std::ofstream(not_a_directory) << "x";
  const std::string dump = not_a_directory + "/dump";
  CaptureStderr();
  start_fresh(dump_at(dump));
  SessionRequest(handler()).write("c1", "v");
  host_.shutdown();
  EXPECT_TRUE(GetCapturedStderr().starts_with("Unable to save session data (fopen failed for " +
                                              dump + ")\ntallowcask: "));
}

TEST_F(Lifecycle, InvalidDumpServesEarlierSessionsAndStillRegisters) {
  const std::string dump = temp_path("dump");
  start_fresh(dump_at(dump));
  SessionRequest(handler()).write("d1", "before the bad record");
  host_.shutdown();
  std::ofstream(dump, std::ios::binary | std::ios::app).write("\0\0\0\0", 4);  // key length 0
  standin::StandinHost next;
  CaptureStderr();
  start_fresh(next, dump_at(dump));  // fails unless the handler was registered
  EXPECT_TRUE(GetCapturedStderr().starts_with("Invalid session file\ntallowcask: "));
  EXPECT_EQ(read_session(next.handler(), "d1"), "before the bad record");
}

// The store outlives a shutdown; the dump saved then is not loaded back over it.
TEST_F(Lifecycle, StartAfterShutdownInSameProcessKeepsEverySession) {
  const std::string dump = temp_path("dump");
  start_fresh(dump_at(dump));
  SessionRequest(handler()).write("e1", "first");
  host_.shutdown();
  CaptureStderr();
  ASSERT_EQ(host_.start(dump_at(dump)), "");
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(read_session(handler(), "e1"), "first");
  SessionRequest(handler()).write("e2", "second");
  host_.shutdown();
  standin::StandinHost next;
  start_fresh(next, dump_at(dump));
  EXPECT_EQ(read_session(next.handler(), "e1"), "first");
  EXPECT_EQ(read_session(next.handler(), "e2"), "second");
}

// The globals' thread resource is allocated by the first start-up only; later starts keep it.
TEST_F(Lifecycle, ThreadResourceIsAllocatedOncePerProcess) {
  const std::string dump = temp_path("dump");
  start_fresh(dump_at(dump));
  const int resources = engine_resource_count();
  SessionRequest(handler()).write("g1", "kept");
  for (int i = 0; i < 3; ++i) {
    host_.shutdown();
    ASSERT_EQ(host_.start(dump_at(dump)), "");
  }
  EXPECT_EQ(engine_resource_count(), resources);
  EXPECT_EQ(read_session(handler(), "g1"), "kept");
  auto* globals = static_cast<char**>(engine_resource_block(resources));
  ASSERT_NE(globals, nullptr);
  EXPECT_EQ(std::string(*globals), dump);
}

// Each engine call start-up makes is checked: a refusal fails the start-up with a message, and
// the save handler is not offered to sites.
TEST_F(Lifecycle, StartupFailsAndSaysSoWhenTheHostRefuses) {
  for (const char* call :
       {"ts_allocate_id", "zend_register_ini_entries", "php_session_register_module"}) {
    SCOPED_TRACE(call);
    engine_clear_session_modules();
    standin::StandinHost host;
    const std::string copy = standin::fresh_module_copy(TALLOWCASK_MODULE_PATH, test_name());
    ASSERT_FALSE(copy.empty());
    keep_for_removal(copy);
    ASSERT_EQ(host.load(copy), "");
    engine_refuse(call);
    CaptureStderr();
    const std::string error = host.start({});
    const std::string message = GetCapturedStderr();
    engine_refuse(nullptr);
    EXPECT_NE(error, "");
    EXPECT_EQ(message.rfind("tallowcask: start-up failed: ", 0), 0u) << message;
    EXPECT_EQ(engine_find_session_module("tallowcask"), nullptr);
    // Once the host stops refusing, the module starts.
    EXPECT_EQ(host.start({}), "");
    host.shutdown();
  }
}

TEST_F(Lifecycle, SessionsSurviveRestartIntoNewProcess) {
  const std::string dump = temp_path("dump");
  const std::string driver = std::string("\"") + TALLOWCASK_HOST_PATH + "\" \"" +
                             TALLOWCASK_MODULE_PATH + "\" --requests 0 --save-path \"" + dump +
                             "\"";
  ASSERT_EQ(run(driver + " --seed 50"), 0);
  EXPECT_EQ(run(driver + " --verify 50"), 0);
}

}  // namespace
}  // namespace tallowcask::testing
