// The save handler's callbacks, driven through the loaded module as the session extension
// drives them.
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "tests/php56/loaded_module.h"
#include "tests/support/test_threads.h"

namespace tallowcask::testing {
namespace {

using SaveHandler = LoadedModule;

// The calendar clock that both the request start and the module's sweep read.
double now() {
  // Whole seconds only, so the fractions the gc test subtracts are taken from a whole number.
  return static_cast<double>(std::time(nullptr));
}

TEST_F(SaveHandler, WriteOnOneThreadIsReadOnAnother) {
  start_fresh();
  // The count of 12 takes the eleven written characters and the literal's own terminating NUL, so
  // the value has one NUL inside and another at its end. A module that measured it as a C string
  // would keep 7 bytes.
  const std::string value("a|s:1:\"\0x\";", 12);  // binary-safe: an embedded NUL
  TestThreads::run_on_another_thread(
      [&] { EXPECT_EQ(SessionRequest(handler()).write("0abc", value), 0); });
  TestThreads::run_on_another_thread([&] {
    std::string read;
    EXPECT_EQ(SessionRequest(handler()).read("0abc", &read), 0);
    EXPECT_EQ(read, value);
  });
}

TEST_F(SaveHandler, UnknownIdFailsAndLeavesOutputsUntouched) {
  start_fresh();
  SessionRequest request(handler());
  // Both outputs start at values a lookup would not produce, so a failed read that stored even a
  // null pointer or a zero length would show.
  char sentinel = 0;
  char* value = &sentinel;
  int length = 77;
  EXPECT_EQ(request.read_raw("f00d", &value, &length), -1);
  EXPECT_EQ(value, &sentinel);
  EXPECT_EQ(length, 77);
}

TEST_F(SaveHandler, EmptyValueRoundTrips) {
  start_fresh();
  SessionRequest(handler()).write("e1", "");
  SessionRequest request(handler());
  char* value = nullptr;
  int length = -1;
  ASSERT_EQ(request.read_raw("e1", &value, &length), 0);
  // A stored empty value is told from a missing one by the result and by a real block that holds
  // just the terminator. That block belongs to the caller, who has to free it before the request
  // ends.
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(value[0], '\0');
  _efree(value);
}

TEST_F(SaveHandler, DestroyRemovesAndAlwaysSucceeds) {
  start_fresh();
  SessionRequest(handler()).write("d1", "data");
  SessionRequest request(handler());
  EXPECT_EQ(request.destroy("d1"), 0);
  EXPECT_EQ(request.destroy("never-stored"), 0);
  std::string value;
  EXPECT_EQ(request.read("d1", &value), -1);
}

// Stamps are the writing request's start, truncated; gc compares them with the clock.
TEST_F(SaveHandler, GcRemovesSessionsWrittenByRequestsOlderThanLifetime) {
  start_fresh();
  const double t = now();
  SessionRequest(handler(), t - 120).write("a-old", "1");
  // With t = 1000 the start is 939.1 and the stamp 939, which is 61 seconds old against a lifetime
  // of 60. The recent session is 50 seconds inside the limit, so a clock tick during the test
  // cannot expire it.
  SessionRequest(handler(), t - 60.9).write("b-truncated", "2");  // stamp t - 61
  SessionRequest(handler(), t - 10).write("c-recent", "3");
  SessionRequest request(handler());
  int removed = 12345;
  EXPECT_EQ(request.gc(60, &removed), 0);
  // The handler reports success but leaves the count alone, so callers cannot learn from it how
  // many sessions went.
  EXPECT_EQ(removed, 12345);
  std::string value;
  EXPECT_EQ(request.read("a-old", &value), -1);
  EXPECT_EQ(request.read("b-truncated", &value), -1);
  EXPECT_EQ(request.read("c-recent", &value), 0);
}

// Start times no stamp can hold: far future saturates (never expires), NaN counts as the epoch.
TEST_F(SaveHandler, StartTimesOutsideTheStampRangeAreClamped) {
  start_fresh();
  const struct {
    const char* id;
    double start;
    bool kept;
  } cases[] = {{"f-far-future", 1e300, true},
               {"n-not-a-number", std::nan(""), false},
               {"p-far-past", -1e300, false}};
  for (const auto& c : cases) {
    SessionRequest request(handler());
    // The start is replaced once the request has begun and before the write, because the write
    // takes its stamp from it.
    engine_set_request_time(c.start);
    request.write(c.id, "v");
  }
  SessionRequest request(handler());
  int removed = 0;
  request.gc(60, &removed);
  std::string value;
  for (const auto& c : cases)
    EXPECT_EQ(request.read(c.id, &value) == 0, c.kept) << c.id;
}

TEST_F(SaveHandler, OpenArgumentsChangeNothing) {
  start_fresh();
  // temp_path clears whatever was there, so if the path exists at the end, the module created it.
  const std::string elsewhere = temp_path("host-save-path");
  SessionRequest(handler(), -1, elsewhere.c_str(), "OTHERNAME").write("5e55", "kept");
  std::string value;
  EXPECT_EQ(SessionRequest(handler(), -1, "", "PHPSESSID").read("5e55", &value), 0);
  EXPECT_EQ(value, "kept");
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

TEST_F(SaveHandler, OpenSetsMarkerAndCloseClearsIt) {
  start_fresh();
  // The callbacks are called by hand between request begin and end, because the test has to watch
  // the data pointer itself: null, then a block whose first byte is 1, then null again after
  // close.
  ThreadContext context = engine_request_begin();
  void* data = nullptr;
  EXPECT_EQ(handler()->open(&data, "", "PHPSESSID", context), 0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(*static_cast<char*>(data), 1);
  EXPECT_EQ(handler()->close(&data, context), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(engine_request_end(), 0);
}

TEST_F(SaveHandler, CreatesIdsWithTheHostsGenerator) {
  start_fresh();
  SessionRequest request(handler());
  // Both ids come from one request, so the generator may not repeat itself within a request
  // either.
  const std::string a = request.create_id(), b = request.create_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tallowcask::testing
