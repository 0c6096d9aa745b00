// tallowcask-dump's commands, called as the program calls them, on small files made here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "../dump/dump_fixture.h"
#include "dumptool/commands.h"
#include "dumptool/session_source.h"

namespace tallowcask {
namespace {

namespace fs = std::filesystem;
using testing::DumpTest;
using testing::kHeader;
using testing::le_bytes;
using testing::record_bytes;
namespace tool = dumptool;

struct CommandRun {
  int rc;
  std::string out;
  std::string err;
};

// Runs one command and returns its exit code with everything it printed. Both captures must start
// before the call, and fetching the text ends them, so calls can follow one another but not nest:
// gtest allows one capture per stream at a time.
template <typename Command>
CommandRun run(Command command) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int rc = command();
  return {rc, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

using DumpTool = DumpTest;

// A record takes 16 bytes besides its key and data, so this file is 23 (header) + 28 + 37 = 88
// bytes long. The tests below rely on that size, on the data lengths 6 and 15, and on the stamps
// being 100 seconds apart.
const std::string kTwo = kHeader + record_bytes("a1b2c3", 1798000000, "n|i:1;") +
                         record_bytes("f9e8d7", 1798000100, "name|s:3:\"bob\";");

TEST_F(DumpTool, VerifyTellsWhereAndWhyAFileGoesBad) {
  struct Case {
    const char* name;
    std::string bytes;
    int rc;
    std::string says;
  };
  // 23 + 16 + 2 + 4 = 45 bytes, so whatever a case appends starts at byte 45.
  const std::string good = kHeader + record_bytes("a1", 5, "kept");
  // The offset reported is where the bad record starts, not the field that failed: the short data
  // case says 45 although its data length lies further on. In the duplicate case the record for
  // "x" takes 17 bytes, which puts the repeated key at 62. The bad header is as long as the real
  // one, so only its content can give it away.
  const Case cases[] = {
      {"valid", kTwo, tool::kExitOk, "valid, 2 sessions in 88 bytes"},
      {"header only", kHeader, tool::kExitOk, "valid, 0 sessions in 23 bytes"},
      {"bad header", "In-memory session dumb\n", tool::kExitDamaged,
       "bad record at byte 0: the file does not start with the header"},
      {"key length 0", good + le_bytes(0, 4) + "xxxxxxxxxxxxxxxx", tool::kExitDamaged,
       "bad record at byte 45: key length 0 is outside 1 to 65535; 1 good record before it"},
      {"short data", good + le_bytes(1, 4) + "b" + le_bytes(9, 8) + le_bytes(5, 4) + "1234",
       tool::kExitDamaged,
       "bad record at byte 45: data length 5 runs past the end of the file (4 bytes left)"},
      {"duplicate", good + record_bytes("x", 1, "") + record_bytes("a1", 6, "again"),
       tool::kExitDamaged,
       "bad record at byte 62: the record's key came before: a key is stored once; 2 good "
       "records before it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("dump"), c.bytes);
    const CommandRun r = run([&] { return tool::run_verify(path("dump").c_str(), {}); });
    EXPECT_EQ(r.rc, c.rc);
    // Both streams are searched together, so a case need not say which one carries its message.
    // These files are written directly, without a save, so the valid ones also show that a dump
    // passes when it has no companion.
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

TEST_F(DumpTool, VerifyChecksTheCompanionAndUnreadableInputsHaveTheirExitCode) {
  set("a1", "v");
  ASSERT_EQ(save(path("dump")).rc, 0);
  CommandRun r = run([&] { return tool::run_verify(path("dump").c_str(), {}); });
  EXPECT_EQ(r.rc, tool::kExitOk);
  EXPECT_NE(r.out.find("matches its companion"), std::string::npos) << r.out;
  // The added record is well formed and its key is new, so the file still parses to its end; only
  // the comparison with the companion written by the save can fail it.
  write_file(path("dump"), read_file(path("dump")) + record_bytes("b2", 1, "added"));
  r = run([&] { return tool::run_verify(path("dump").c_str(), {}); });
  EXPECT_EQ(r.rc, tool::kExitDamaged);
  EXPECT_NE(r.err.find("does not match its companion"), std::string::npos) << r.err;

  r = run([&] { return tool::run_verify(path("absent").c_str(), {}); });
  EXPECT_EQ(r.rc, tool::kExitUnreadable);
  EXPECT_NE(r.err.find("no such file"), std::string::npos);
  r = run([&] { return tool::run_info(dir_.string().c_str(), {}); });
  EXPECT_EQ(r.rc, tool::kExitUnreadable);
  EXPECT_NE(r.err.find("not a regular file"), std::string::npos);
}

TEST_F(DumpTool, InfoCountsAndListMasksIds) {
  // The oldest session is put last, so taking the first record's stamp as the oldest would fail.
  // Its 80-byte id is the shortest that the long-id count includes.
  write_file(path("dump"), kTwo + record_bytes(std::string(80, 'c'), 1797999000, ""));
  CommandRun r = run([&] { return tool::run_info(path("dump").c_str(), {}); });
  EXPECT_EQ(r.rc, tool::kExitOk);
  EXPECT_NE(r.out.find("sessions: 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("oldest stamp: 2026-12-23T04:10:00Z (1797999000)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("newest stamp: 2026-12-23T04:28:20Z (1798000100)"), std::string::npos)
      << r.out;
  // The ids start with a, f and c, which are shards 10, 15 and 12, counted from 0.
  EXPECT_NE(r.out.find("sessions per shard: 0 0 0 0 0 0 0 0 0 0 1 0 1 0 0 1\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ids of 80 bytes or more: 1\n"), std::string::npos) << r.out;

  r = run([&] { return tool::run_list(path("dump").c_str(), {}); });
  EXPECT_EQ(r.rc, tool::kExitOk);
  // The last column is the data length in bytes.
  EXPECT_NE(r.out.find("a1b2** 2026-12-23T04:26:40Z 6\nf9e8** 2026-12-23T04:28:20Z 15\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("a1b2c3"), std::string::npos);
  tool::Options show;
  show.show_ids = true;
  r = run([&] { return tool::run_list(path("dump").c_str(), show); });
  EXPECT_NE(r.out.find("a1b2c3 2026-12-23T04:26:40Z 6\n"), std::string::npos) << r.out;
}

TEST_F(DumpTool, ExportWritesJsonLinesWithBase64) {
  // The second id holds a quote and a control byte, so it is expected under id_base64 instead of
  // id. Its data starts with a zero byte and needs the explicit length 2, or the string would be
  // empty. Two bytes of data also exercise the padding: 00 ff becomes AP8=.
  write_file(path("dump"), kHeader + record_bytes("ab", 7, "a|i:1;") +
                               record_bytes("q\"\x01", -2, std::string("\0\xff", 2)));
  const CommandRun r = run([&] { return tool::run_export(path("dump").c_str(), {}); });
  EXPECT_EQ(r.rc, tool::kExitOk);
  EXPECT_EQ(r.out,
            "{\"id\":\"ab\",\"stamp\":7,\"data\":\"YXxpOjE7\"}\n"
            "{\"id_base64\":\"cSIB\",\"stamp\":-2,\"data\":\"AP8=\"}\n");
}

TEST_F(DumpTool, ExportRedisWritesOneSetPerLiveSession) {
  write_file(path("dump"), kHeader + record_bytes("live1", 1000, "a|i:1;") +
                               record_bytes("gone2", 100, "b|i:2;"));
  tool::Options options;
  // A fixed clock keeps the result independent of the day the test runs. live1 ends at 1000 + 1000
  // = 2000, which leaves 800 seconds at 1200; gone2 ended at 1100.
  options.now = 1200;
  options.lifetime = 1000;
  options.prefix = "P:";
  const CommandRun r = run([&] { return tool::run_export_redis(path("dump").c_str(), options); });
  EXPECT_EQ(r.rc, tool::kExitOk);
  // The whole output is compared because it is a protocol stream: each $ number must equal the
  // byte length of the string after it, prefix included (P:live1 is 7). The counts go to standard
  // error to stay out of it.
  EXPECT_EQ(r.out, "*5\r\n$3\r\nSET\r\n$7\r\nP:live1\r\n$6\r\na|i:1;\r\n$2\r\nEX\r\n$3\r\n800\r\n");
  EXPECT_NE(r.err.find("1 SET commands"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 expired sessions left out"), std::string::npos) << r.err;
}

// Stamps are whatever a file holds: the far past is expired, the far future lives a century.
TEST_F(DumpTool, ExportRedisTakesAnyStamp) {
  // Plain arithmetic would overflow on both stamps: now minus the first, and the second plus the
  // lifetime. The expected expiry for the second is 100 * 365 * 86400 = 3153600000 seconds, which
  // does not fit a signed 32-bit integer.
  write_file(path("dump"), kHeader + record_bytes("past", INT64_MIN + 5, "a") +
                               record_bytes("future", INT64_MAX, "b"));
  tool::Options options;
  options.now = 1800000000;
  options.lifetime = 1440;
  const CommandRun r = run([&] { return tool::run_export_redis(path("dump").c_str(), options); });
  EXPECT_EQ(r.rc, tool::kExitOk);
  EXPECT_EQ(r.out.find("past"), std::string::npos);
  EXPECT_NE(r.out.find("$10\r\n3153600000\r\n"), std::string::npos) << r.out;
}

void touch_at(const fs::path& file, const std::string& bytes, int64_t seconds) {
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, before the time is set below; a
  // later flush could move the modification time again.
  std::ofstream(file, std::ios::binary) << bytes;
  const auto when =
      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
  fs::last_write_time(file, when);
}

TEST_F(DumpTool, ImportFilesReadsTheFilesHandlersLayouts) {
  const fs::path sessions = dir_ / "sessions";
  // The modification time becomes the session's stamp. With now at 6000 and a lifetime of 1440,
  // files from before 4560 have expired, so only sess_old4 is too old. The directories n and e are
  // the first two letters of the id nested2, matching the depth 2 in the layout, yet the files
  // lying directly in the top directory are expected too.
  touch_at(sessions / "sess_flat01", "a|i:1;", 5000);
  touch_at(sessions / "n" / "e" / "sess_nested2", "b|i:2;", 5100);
  touch_at(sessions / "sess_empty3", "", 5200);
  touch_at(sessions / "sess_old4", "c|i:3;", 1000);  // expired
  touch_at(sessions / "sess_bad.id", "x", 5000);     // not an id PHP makes
  touch_at(sessions / "notes.txt", "x", 5000);       // not a session at all
  tool::Options options;
  options.now = 6000;
  options.lifetime = 1440;
  options.output = path("out.dump");
  const std::string layout = "2;" + sessions.string();
  CommandRun r = run([&] { return tool::run_import_files(layout.c_str(), options); });
  EXPECT_EQ(r.rc, tool::kExitOk) << r.err;
  EXPECT_NE(r.err.find("wrote 3 sessions to " + path("out.dump") +
                       "; left out 1 expired, 2 files that are not sessions, 0 unreadable"),
            std::string::npos)
      << r.err;
  {
    testing::ScratchStore loaded;
    ASSERT_EQ(load_into(&loaded.store, path("out.dump")).rc, 0);
    EXPECT_EQ(stored_count(&loaded.store), 3u);
    const SessionRecord* nested = stored_in(&loaded.store, "nested2");
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(value_of(nested), "b|i:2;");
    EXPECT_EQ(nested->stamp, 5100);
    ASSERT_NE(stored_in(&loaded.store, "empty3"), nullptr);
    // An empty session file is a session with no data, not a file to skip.
    EXPECT_EQ(stored_in(&loaded.store, "empty3")->length, 0);
  }

  // An existing output stays unless --force.
  r = run([&] { return tool::run_import_files(sessions.string().c_str(), options); });
  EXPECT_EQ(r.rc, tool::kExitOutput);
  EXPECT_NE(r.err.find("exists; add --force"), std::string::npos);
  options.force = true;
  r = run([&] { return tool::run_import_files(sessions.string().c_str(), options); });
  EXPECT_EQ(r.rc, tool::kExitOk) << r.err;

  // force is still set, so the existing output cannot be what stops this run; the negative
  // lifetime is.
  options.lifetime = -1;
  r = run([&] { return tool::run_import_files(sessions.string().c_str(), options); });
  EXPECT_EQ(r.rc, tool::kExitUsage);
}

}  // namespace
}  // namespace tallowcask
