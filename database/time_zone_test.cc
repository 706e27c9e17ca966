/*
 * Checks the lookup with the fixed names, with the machine's own zone database, and with a
 * temporary database built by a fixture. The fixture points TZDIR at its directory before each
 * test body and puts the old value back afterwards, since the environment belongs to the whole
 * process.
 */
#include "database/time_zone.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace metacached::database {
namespace {

namespace fs = std::filesystem;

bool systemHasZone(const char* name) { return fs::is_regular_file(fs::path("/usr/share/zoneinfo") / name); }

TEST(LoadTimeZone, FixedNamesNeedNoDatabase) {
  EXPECT_EQ(loadTimeZone("").value().name, "UTC");
  EXPECT_EQ(loadTimeZone("UTC").value().name, "UTC");
  EXPECT_EQ(loadTimeZone("Local").value().name, "Local");
}

TEST(LoadTimeZone, FindsZonesOfTheSystemDatabase) {
  ASSERT_TRUE(systemHasZone("Europe/Berlin")) << "no system zone database (scripts/install-deps installs tzdata)";
  Result<TimeZone> berlin = loadTimeZone("Europe/Berlin");
  ASSERT_TRUE(berlin.ok()) << berlin.error();
  EXPECT_EQ(berlin->name, "Europe/Berlin");
  EXPECT_EQ(loadTimeZone("Europe/Atlantis").error(), "unknown time zone Europe/Atlantis");
  // The fixed names are matched case-sensitively, so "utc" is looked up as a file like other
  // names.
  EXPECT_EQ(loadTimeZone("utc").error(), "unknown time zone utc");
}

// A zone database in a temporary directory, named by TZDIR for the test's duration.
class TzdirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp() replaces the X's in place with the name it created.
    char pattern[] = "/tmp/tzdir-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    tzdir = root / "zoneinfo";
    fs::create_directories(tzdir / "Test");
    // The lookup reads just the first four bytes, so "TZif" followed by filler is enough to be
    // accepted.
    writeFile(tzdir / "Test" / "Zone", std::string("TZif2") + std::string(40, '\0'));
    writeFile(tzdir / "Test" / "notes.txt", "not a zone file\n");
    writeFile(tzdir / "Test" / "Empty", "");
    fs::create_directories(tzdir / "Test" / "Dir");
    writeFile(root / "Outside", std::string("TZif2") + std::string(40, '\0'));  // a zone, but not in the database
    fs::create_symlink(root / "Outside", tzdir / "Test" / "LinkOut");
    // A relative link is resolved from the directory holding it, so this one reaches the existing
    // root / "Outside". The refusal therefore tests the containment check, not a missing file.
    fs::create_symlink("../../Outside", tzdir / "Test" / "RelativeLinkOut");
    fs::create_symlink("Zone", tzdir / "Test" / "LinkIn");
    ::mkfifo((tzdir / "Test" / "Fifo").c_str(), 0600);
    const char* old = std::getenv("TZDIR");
    // Copied before setenv() below, which may invalidate the pointer from getenv(). If TZDIR was
    // not set, the optional stays empty and TearDown() unsets the variable instead.
    if (old != nullptr) savedTzdir = old;
    ::setenv("TZDIR", tzdir.c_str(), 1);
  }
  void TearDown() override {
    if (savedTzdir) {
      ::setenv("TZDIR", savedTzdir->c_str(), 1);
    } else {
      ::unsetenv("TZDIR");
    }
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up does not fail the test.
    fs::remove_all(root, ignored);
  }
  static void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path root, tzdir;
  std::optional<std::string> savedTzdir;
};

TEST_F(TzdirTest, AcceptsZoneFilesInsideTheDatabase) {
  for (const char* name : {"Test/Zone", "Test/LinkIn"}) {
    Result<TimeZone> zone = loadTimeZone(name);
    ASSERT_TRUE(zone.ok()) << name << ": " << zone.error();
    // A link gives back the name asked for, "Test/LinkIn", not that of its target.
    EXPECT_EQ(zone->name, name);
  }
}

TEST_F(TzdirTest, FallsBackToTheSystemDatabase) {
  ASSERT_TRUE(systemHasZone("Europe/Berlin")) << "no system zone database (scripts/install-deps installs tzdata)";
  // The temporary database has no Europe directory, so success here must come from the second
  // lookup.
  EXPECT_TRUE(loadTimeZone("Europe/Berlin").ok());
}

TEST_F(TzdirTest, RefusesNamesThatLeaveTheDatabaseOrAreNoZone) {
  std::string absolute = (root / "Outside").string();
  std::string viaDotDot = "Test/../../Outside";
  // Several entries lead to a real zone file if followed, so only the checks on name and location
  // can refuse them. The NUL entry has an explicit length of 11 (9 for "Test/Zone", the NUL, the
  // x); cut at the NUL, it would be the valid "Test/Zone".
  const std::string names[] = {
      absolute,              // absolute path to a real zone file
      viaDotDot,             // climbs out with ".."
      "../Outside",
      "..",
      ".",
      "Test/./Zone",
      "Test//Zone",          // empty segment
      "Test/Zone/",          // trailing slash
      "/Test/Zone",
      std::string("Test/Zone\0x", 11),  // NUL byte
      "Test/LinkOut",        // symlink to a file outside
      "Test/RelativeLinkOut",
      "Test/notes.txt",      // text file, no TZif magic
      "Test/Empty",
      "Test/Dir",            // directory
      "Test",
      "Test/Fifo",           // must not hang on open
      "Test/Missing",
  };
  for (const std::string& name : names) {
    Result<TimeZone> zone = loadTimeZone(name);
    ASSERT_FALSE(zone.ok()) << name;
    // Joining std::string values keeps an embedded NUL, so the whole name is compared in that case
    // too.
    EXPECT_EQ(zone.error(), "unknown time zone " + name);
  }
}

}  // namespace
}  // namespace metacached::database
