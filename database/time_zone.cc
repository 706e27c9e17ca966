/*
 * Matches the fixed names first, then checks the name purely as text, and only then touches the
 * file system. A lookup compares fully resolved paths, so a symbolic link is judged by where it
 * ends. The zone's rules are not parsed: the result carries just the name.
 */
#include "database/time_zone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace metacached::database {

namespace {

// The name as a relative path of plain segments: no leading '/', no empty, "." or ".."
// segment (so also no "//" and no trailing '/'), no NUL byte.
bool isPlainRelativePath(std::string_view name) {
  // A NUL would end the path at c_str(), so the file opened would not be the one named.
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    std::string_view segment = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    // For "Europe/Berlin", end is 6 and the next segment starts at 7. After a trailing '/', start
    // equals the size and the next segment is empty, hence refused.
    start = end + 1;
  }
}

std::optional<std::string> resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// True when `root`/`name` resolves to a regular file inside `root` that holds a zone.
bool isZoneFileUnder(const std::string& root, std::string_view name) {
  std::optional<std::string> realRoot = resolve(root);
  if (!realRoot) return false;
  std::optional<std::string> realFile = resolve(*realRoot + "/" + std::string(name));
  if (!realFile) return false;
  // The closing '/' keeps a sibling such as /usr/share/zoneinfo-old from passing as inside
  // /usr/share/zoneinfo.
  std::string prefix = *realRoot == "/" ? "/" : *realRoot + "/";
  if (realFile->compare(0, prefix.size(), prefix) != 0 || realFile->size() == prefix.size()) return false;

  // O_NONBLOCK keeps a FIFO without a writer from blocking the open; fstat() then rejects it by
  // type.
  UniqueFd fd(::open(realFile->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return false;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char magic[4];
  ssize_t got = ::pread(fd.get(), magic, sizeof magic, 0);
  return got == 4 && std::string_view(magic, 4) == "TZif";
}

}  // namespace

Result<TimeZone> loadTimeZone(std::string_view name) {
  if (name.empty() || name == "UTC") return TimeZone{"UTC"};
  if (name == "Local") return TimeZone{"Local"};
  if (isPlainRelativePath(name)) {
    const char* tzdir = std::getenv("TZDIR");
    if (tzdir != nullptr && *tzdir != '\0' && isZoneFileUnder(tzdir, name)) return TimeZone{std::string(name)};
    if (isZoneFileUnder("/usr/share/zoneinfo", name)) return TimeZone{std::string(name)};
  }
  return Error{"unknown time zone " + std::string(name)};
}

}  // namespace metacached::database
