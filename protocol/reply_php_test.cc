// The client's own reader as the oracle: PHP's unserialize() must read every encoded
// value list back as exactly its strings, each apostrophe preceded by a backslash.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/reply.h"

namespace metacached::protocol {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Prints, for the array it reads, the count and then each index, type and hex bytes.
constexpr std::string_view phpReader = R"php(<?php
$value = unserialize(file_get_contents($argv[1]));
if (!is_array($value)) { echo "not an array\n"; exit(0); }
echo count($value), "\n";
foreach ($value as $index => $element) {
  echo var_export($index, true), " ", gettype($element), " ", bin2hex((string)$element), "\n";
}
)php";

// Tries the PATH entries in order and gives the first php that access() reports as executable. An
// unset PATH reads as empty; the empty result means not found, and SetUp fails on it.
std::string phpOnPath() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH stands for the current directory.
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / "php";
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Two lowercase digits a byte, the form bin2hex() prints. The loop variable is unsigned so that
// bytes from 0x80 up index the digits correctly: 0xC3 gives c3.
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// What PHP must print for `values`.
std::string expectedReading(const std::vector<std::string>& values) {
  std::string out = std::to_string(values.size()) + "\n";
  for (size_t i = 0; i < values.size(); ++i) {
    // For "it's" at index 0 the line is: 0 string 69745c2773, where 5c is the added backslash.
    std::string escaped;
    for (char c : values[i]) {
      if (c == '\'') escaped += '\\';
      escaped += c;
    }
    out += std::to_string(i) + " string " + hex(escaped) + "\n";
  }
  return out;
}

class PhpReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    php = phpOnPath();
    // A fatal failure here skips the test body, but TearDown still runs and finds dir empty.
    ASSERT_FALSE(php.empty()) << "php is not on PATH (scripts/install-deps installs php-cli)";
    std::string pattern = (fs::temp_directory_path() / "metacached-php-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string. dir is set only after it
    // succeeds, so TearDown removes nothing that was not created here.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before PHP runs.
    std::ofstream(dir / "reader.php") << phpReader;
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Runs PHP's unserialize() on `encoded` and gives what the reader printed.
  std::string readWithPhp(const std::string& encoded) {
    fs::path data = dir / "reply.bin";
    std::ofstream(data, std::ios::binary).write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    // -n keeps any php.ini out of the result. 2>&1 joins PHP's error output to the reading, so a
    // warning there makes the comparison fail.
    std::string command = "'" + php + "' -n '" + (dir / "reader.php").string() + "' '" + data.string() + "' 2>&1";
    // pclose runs on every return; unique_ptr does not call it for a null pipe.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return "popen failed";
    std::string output;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, n);
    return output;
  }

  std::string php;
  fs::path dir;
};

TEST_F(PhpReaderTest, UnserializeReadsEveryValueBack) {
  // Eleven values take the index to two digits; those at 0, 3, 6 and 9 end in an apostrophe.
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("value " + std::to_string(i) + (i % 3 == 0 ? "'" : ""));
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  const std::vector<std::string> lists[] = {
      {"abc", ""},
      {"it's", "'", "''", "'start", "end'"},
      {"back\\slash", "\\'", "\\\\''\\", "trailing\\"},
      {"say \"hi\";}", "\";s:9:\"injected", "a:1:{i:0;s:1:\"x\";}", "i:0;"},
      {"nul\0inside"s, "\0"s, "\0'\0"s},
      {"\xFF\xFE", "\xED\xA0\x80", "\xC3", "caf\xC3\xA9", allBytes},
      {"line\nfeed\r\n", "tab\there"},
      {std::string(1000000, 'x') + "'" + std::string(1000, '\\')},
      eleven,
      {},
  };
  for (const std::vector<std::string>& values : lists) {
    std::string encoded = encodeValueList(values);
    std::string reading = readWithPhp(encoded);
    std::string expected = expectedReading(values);
    // Compared by hand to keep failure messages short: the million-byte value alone reads back as
    // over two million hex digits.
    if (reading != expected) {
      ADD_FAILURE() << "PHP read " << reading.substr(0, 300) << "\nexpected " << expected.substr(0, 300)
                    << "\nencoding " << encoded.substr(0, 300);
    }
  }
}

}  // namespace
}  // namespace metacached::protocol
