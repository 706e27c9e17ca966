// Reading a process's memory and descriptors from /proc.
#include "testsupport/process_stats.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace metacached::testsupport {

// Parses one process's /proc entries, giving -1 or 0 when they cannot be read, and separately
// builds expected reply bytes in memory.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ignored;
  // An open error leaves the iterator at its end, so the count is 0. For the calling process
  // itself, the descriptor reading this directory counts too.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    ++n;
  }
  return n;
}

std::string encodedValueList(const std::vector<std::string>& values) {
  std::string out = "a:" + std::to_string(values.size()) + ":{";
  for (size_t i = 0; i < values.size(); ++i) {
    std::string escaped;
    for (char ch : values[i]) {
      if (ch == '\'') escaped += '\\';
      escaped += ch;
    }
    // The length counts bytes after escaping: it's at index 0 becomes i:0;s:5:"it\'s";.
    out += "i:" + std::to_string(i) + ";s:" + std::to_string(escaped.size()) + ":\"" + escaped + "\";";
  }
  return out + "}";
}

}  // namespace metacached::testsupport
