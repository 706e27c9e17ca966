// Exclusive wake-ups for a descriptor in a reactor's epoll set.
#include "runtime/exclusive_wakeup.h"

#include <dirent.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace metacached::runtime {

namespace {

bool isEpollSet(int candidate) {
  char target[64];
  std::string link = "/proc/self/fd/" + std::to_string(candidate);
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::string(target) == "anon_inode:[eventpoll]";
}

// The data of the registration of (`fd`, inode `inode`) in the epoll set `set`, if it
// holds one. Lines read "tfd: FD events: HEX data: HEX pos:N ino:HEX sdev:HEX".
std::optional<uint64_t> registrationIn(int set, int fd, ino_t inode) {
  std::string path = "/proc/self/fdinfo/" + std::to_string(set);
  std::FILE* in = std::fopen(path.c_str(), "re");
  if (in == nullptr) return std::nullopt;
  std::optional<uint64_t> found;
  char line[256];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    int tfd = -1;
    unsigned events = 0;
    unsigned long long data = 0, pos = 0, ino = 0;
    if (std::sscanf(line, "tfd: %d events: %x data: %llx pos:%llu ino:%llx", &tfd, &events, &data, &pos, &ino) ==
            5 &&
        tfd == fd && ino == inode) {
      found = data;
    }
  }
  std::fclose(in);
  return found;
}

}  // namespace

std::optional<ExclusiveWakeup> ExclusiveWakeup::make(int fd) {
  struct stat own {};
  if (::fstat(fd, &own) != 0) return std::nullopt;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return std::nullopt;
  int set = -1;
  uint64_t data = 0;
  int sets = 0;
  while (dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    long candidate = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || candidate == fd || candidate == ::dirfd(fds)) continue;
    if (!isEpollSet(static_cast<int>(candidate))) continue;
    if (auto found = registrationIn(static_cast<int>(candidate), fd, own.st_ino)) {
      set = static_cast<int>(candidate);
      data = *found;
      ++sets;
    }
  }
  ::closedir(fds);
  if (sets != 1) return std::nullopt;
  if (::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr) != 0) return std::nullopt;
  ExclusiveWakeup made(set, fd, data);
  made.add();
  if (!made.registered) return std::nullopt;
  return made;
}

void ExclusiveWakeup::add() {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  event.data.u64 = data;
  registered = ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
  if (registered) return;
  // Back to a registration like Asio's, so that the loop still sees the descriptor.
  event.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
  (void)::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

void ExclusiveWakeup::remove() {
  if (registered && ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr) == 0) registered = false;
}

void ExclusiveWakeup::restore() {
  if (!registered) add();
}

}  // namespace metacached::runtime
