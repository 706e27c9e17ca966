// The daemon under a memory bound far smaller than what it is asked for, end to end: the
// real binary and the real MariaDB. Eviction never makes a reply wrong, a request for
// more than the bound is answered in part, and what eviction gives up leaves the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/sanitized.h"
#include "testsupport/db_fixture.h"
#include "testsupport/process_stats.h"

namespace metacached {
namespace {

using testsupport::Daemon;
using testsupport::Reply;
using testsupport::residentKiB;

class Bound : public testsupport::DbTest {
 protected:
  // Starts the daemon with `-max-memory bound` and waits until it listens.
  void startDaemon(const std::string& bound) {
    sock = dir.file("s");
    auto d = Daemon::spawn({"-dsn", db.dsn, "-sock", sock, "-max-memory", bound});
    ASSERT_TRUE(d) << d.error();
    daemon.emplace(std::move(d.value()));
    while (!testsupport::connectUnix(sock)) ASSERT_TRUE(daemon->running()) << daemon->stderrText();
  }
  Reply ask(const std::string& request) { return testsupport::request(sock, request); }

  static std::string manyRequest(std::string_view type, const std::vector<int64_t>& objects) {
    std::string list;
    for (int64_t o : objects) {
      if (!list.empty()) list.push_back(',');
      list.append(std::to_string(o));
    }
    return "{\"t\":\"" + std::string(type) + "\",\"c\":\"m\",\"ids\":[" + list + "]}";
  }
  static std::string phpString(const std::string& s) { return "s:" + std::to_string(s.size()) + ":\"" + s + "\";"; }

  // Whether `reply` is the reply of whole objects to `asked` with some of them left out
  // (at least one kept), each object kept being exactly `parts[id]`.
  static bool isPartOf(const std::string& reply, const std::vector<int64_t>& asked,
                       const std::map<int64_t, std::string>& parts) {
    std::string body;
    size_t kept = 0;
    size_t at = reply.find(":{");
    if (reply.rfind("a:", 0) != 0 || at == std::string::npos || reply.back() != '}') return false;
    size_t place = at + 2;
    for (int64_t o : asked) {
      const std::string& part = parts.at(o);
      if (reply.compare(place, part.size(), part) == 0) {
        place += part.size();
        ++kept;
      }
    }
    return kept > 0 && place == reply.size() - 1 && reply.substr(0, at) == "a:" + std::to_string(kept);
  }

  std::string sock;
  std::optional<Daemon> daemon;
};

TEST_F(Bound, RepliesUnderConstantEvictionSeeOnlyDatabaseValues) {
  // 400 users of about 700 bytes, a bound of 64 KiB: every few loads give up objects.
  constexpr int objects = 400;
  std::vector<testsupport::MetaRow> rows;
  std::map<int64_t, std::string> parts;
  std::vector<std::string> pads(objects);
  for (int o = 0; o < objects; ++o) {
    std::string i = std::to_string(id(o));
    pads[o] = std::string(500 + o % 7, static_cast<char>('a' + o % 26));
    rows.push_back({id(o), "a", "alpha" + i});
    rows.push_back({id(o), "pad", pads[o]});
    rows.push_back({id(o), "a", "again"});
    parts[id(o)] = "i:" + i + ";a:2:{" + phpString("a") + "a:2:{i:0;" + phpString("alpha" + i) + "i:1;" +
                   phpString("again") + "}" + phpString("pad") + "a:1:{i:0;" + phpString(pads[o]) + "}}";
  }
  ASSERT_NO_FATAL_FAILURE(insertMeta("u", rows));
  ASSERT_NO_FATAL_FAILURE(startDaemon("64K"));

  std::atomic<int> wrong{0}, answered{0};
  std::mutex firstWrongMutex;
  std::string firstWrong;  // guarded by firstWrongMutex
  auto note = [&](const std::string& request, const Reply& got, const std::string& expected) {
    ++wrong;
    std::lock_guard l(firstWrongMutex);
    if (firstWrong.empty()) firstWrong = request + " -> '" + got.bytes + "', expected '" + expected + "'";
  };
  auto check = [&](const std::string& request, const std::string& expected) {
    Reply got = ask(request);
    if (got.bytes != expected) note(request, got, expected);
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < 48; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(c);
      for (int n = 0; n < 60; ++n) {
        int o = static_cast<int>(rng() % objects);
        long long object = id(o);
        std::string i = std::to_string(object);
        switch (rng() % 16) {
          case 0:
            check(testsupport::deleteRequest("u", object), "200");
            break;
          case 1:
            if (n % 4 == 0) check("{\"t\":\"u\",\"c\":\"f\"}", "200");
            break;
          case 2:
          case 3:
          case 4: {
            std::vector<int64_t> asked;
            for (int k = 0; k < 40; ++k) asked.push_back(id(static_cast<int>(rng() % objects)));
            std::vector<int64_t> distinct;
            for (int64_t a : asked) {
              if (std::find(distinct.begin(), distinct.end(), a) == distinct.end()) distinct.push_back(a);
            }
            std::string request = manyRequest("u", asked);
            Reply got = ask(request);
            if (!isPartOf(got.bytes, distinct, parts)) note(request, got, "some of the objects asked for");
            break;
          }
          case 5:
            check(testsupport::getRequest("u", object, "pad"), testsupport::encodedValueList({pads[o]}));
            break;
          case 6:
            check(testsupport::getRequest("u", object, "missing"), "404");
            break;
          default:
            check(testsupport::getRequest("u", object, "a"), testsupport::encodedValueList({"alpha" + i, "again"}));
        }
        ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, 0) << "first: " << firstWrong << "\n" << daemon->stderrText();
  EXPECT_EQ(answered, 48 * 60);
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

TEST_F(Bound, ARequestForMoreThanTheBoundIsAnsweredInPartAndTheRestLoadsLater) {
  // 30 posts of 256 KiB, a bound of 2 MiB.
  constexpr int objects = 30;
  std::map<int64_t, std::string> parts;
  std::vector<int64_t> asked;
  for (int o = 0; o < objects; ++o) {
    std::string value(256 << 10, static_cast<char>('a' + o));
    ASSERT_NO_FATAL_FAILURE(insertMeta("p", {{id(o), "big", value}}));
    parts[id(o)] = "i:" + std::to_string(id(o)) + ";a:1:{" + phpString("big") + "a:1:{i:0;" + phpString(value) + "}}";
    asked.push_back(id(o));
  }
  ASSERT_NO_FATAL_FAILURE(startDaemon("2M"));
  Reply got = ask(manyRequest("p", asked));
  ASSERT_TRUE(isPartOf(got.bytes, asked, parts)) << got.bytes.substr(0, 200);
  size_t kept = std::stoul(got.bytes.substr(2));
  EXPECT_LT(kept, 8u);  // 2 MiB hold at most 7 of them
  // What was left out comes with a later request.
  Reply last = ask(manyRequest("p", {id(objects - 1)}));
  EXPECT_EQ(last.bytes, "a:1:{" + parts[id(objects - 1)] + "}");
}

TEST_F(Bound, SmallObjectsGivenUpForLargeOnesLeaveTheProcess) {
  // Users of about 1 KiB fill a bound of 32 MiB one and a half times over; then 64
  // posts of 512 KiB (each a block mapped on its own) take the bound, and eviction gives
  // up the users, whose memory lay between blocks freed and taken again all through the
  // fill. Their pages must go back to the system: the resident set grows by less than
  // 1.5 times the bound (0.9 to 1.15 times with jemalloc; the C library's heap kept
  // them, 1.9 times).
  constexpr int users = 48'000, posts = 64;
  [[maybe_unused]] constexpr long boundKiB = 32 << 10;
  Status filled = admin->exec(
      "INSERT INTO wp_usermeta (user_id, meta_key, meta_value) SELECT " + std::to_string(id(0)) +
      " + u.seq, CONCAT('meta_key_', r.seq), RPAD(CONCAT(u.seq, '-', r.seq), 40, 'v') "
      "FROM seq_0_to_" + std::to_string(users - 1) + " u, seq_0_to_19 r");
  ASSERT_TRUE(filled) << filled.error();
  for (int p = 0; p < posts; ++p) {
    ASSERT_NO_FATAL_FAILURE(insertMeta("p", {{id(p), "big", std::string(512 << 10, static_cast<char>('a' + p % 26))}}));
  }
  ASSERT_NO_FATAL_FAILURE(startDaemon("32M"));

  // Key `key` of objects [first, last) of type `type`, from `clients` clients at once;
  // the number of replies that were not one value.
  auto getAll = [&](std::string_view type, std::string_view key, int first, int last, int clients) {
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int o = first + c; o < last; o += clients) {
          std::string request = "{\"t\":\"" + std::string(type) + "\",\"i\":" + std::to_string(id(o)) +
                                ",\"k\":\"" + std::string(key) + "\",\"c\":\"g\"}";
          if (ask(request).bytes.rfind("a:1:", 0) != 0) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    return failed.load();
  };
  // The baseline has the threads, connections and buffers that the fill and the posts
  // use: some users, and four posts, which stay cached.
  ASSERT_EQ(getAll("u", "meta_key_0", 0, 400, 16), 0);
  ASSERT_EQ(getAll("p", "big", 0, 4, 4), 0);
  [[maybe_unused]] long before = residentKiB(daemon->pid());
  ASSERT_EQ(getAll("u", "meta_key_0", 400, users, 16), 0);  // the loads of many threads at once
  ASSERT_EQ(getAll("p", "big", 4, posts, 4), 0);

  // A sanitizer's allocator keeps freed memory back on purpose.
#ifndef METACACHED_SANITIZED_ALLOCATOR
  // The pages go back in the background: wait until the figure is under the limit, or
  // has stood still long enough to show that it stays above it.
  long limit = before + boundKiB * 3 / 2, now = residentKiB(daemon->pid()), lowest = now;
  for (int still = 0; now >= limit && still < 100; ) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = residentKiB(daemon->pid());
    still = now < lowest ? 0 : still + 1;
    lowest = std::min(lowest, now);
  }
  EXPECT_LT(now, limit) << "VmRSS grew by " << (now - before) << " KiB over a bound of " << boundKiB << " KiB";
#endif
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
}

}  // namespace
}  // namespace metacached
