// A soak of the daemon: many clients with mixed gets and deletes over thousands of
// objects, every reply checked against what the database holds, and the daemon's
// resident memory watched after warm-up.
//
// METACACHED_SOAK_SECONDS sets the duration (scripts/soak runs it for ten minutes).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/daemon.h"
#include "testsupport/db_fixture.h"
#include "testsupport/process_stats.h"

namespace metacached {
namespace {

using namespace std::chrono_literals;
using testsupport::Daemon;
using testsupport::deleteRequest;
using testsupport::encodedValueList;
using testsupport::getRequest;
using testsupport::Reply;
using testsupport::request;
using testsupport::residentKiB;

constexpr int objects = 10000;
constexpr int clients = 64;

#ifdef METACACHED_SANITIZED
constexpr int defaultSeconds = 10;
#else
constexpr int defaultSeconds = 30;
#endif

int soakSeconds() {
  const char* s = std::getenv("METACACHED_SOAK_SECONDS");
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : defaultSeconds;
}

// What the database holds for one object: its keys and the expected reply for each.
struct ModelObject {
  std::vector<std::pair<std::string, std::string>> replies;  // key, reply bytes
};

// Rows of object number `n` of type `type`. Deterministic, so the model needs no query.
// Shapes vary by object: a single value, a list with a duplicate, apostrophes, an empty
// and a NULL value, a larger value; some objects have no rows at all.
std::vector<std::pair<std::string, std::optional<std::string>>> rowsOf(char type, int n) {
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
  if (n % 97 == 13) return rows;
  std::string tag(1, type);
  tag += std::to_string(n);
  rows.push_back({"nickname", "name-" + tag});
  switch (n % 5) {
    case 0:
      rows.push_back({"list", "x"});
      rows.push_back({"list", "y-" + tag});
      rows.push_back({"list", "x"});
      break;
    case 1:
      rows.push_back({"quote", "it's " + tag + "'s"});
      break;
    case 2:
      rows.push_back({"empty", ""});
      rows.push_back({"null", std::nullopt});
      break;
    case 3:
      rows.push_back({"large", std::string(2000 + n % 3000, static_cast<char>('a' + n % 26))});
      break;
    default:
      rows.push_back({"caps", "a:1:{s:13:\"administrator\";b:1;}"});
      break;
  }
  return rows;
}

ModelObject modelOf(char type, int n) {
  ModelObject m;
  std::vector<std::string> keys;
  std::vector<std::vector<std::string>> values;
  for (const auto& [k, v] : rowsOf(type, n)) {
    auto it = std::find(keys.begin(), keys.end(), k);
    if (it == keys.end()) {
      keys.push_back(k);
      values.emplace_back();
      it = keys.end() - 1;
    }
    values[static_cast<size_t>(it - keys.begin())].push_back(v.value_or(""));
  }
  for (size_t i = 0; i < keys.size(); ++i) m.replies.push_back({keys[i], encodedValueList(values[i])});
  return m;
}

class Soak : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (char type : {'u', 'p'}) {
      std::vector<testsupport::MetaRow> rows;
      for (int n = 0; n < objects; ++n) {
        for (auto& [k, v] : rowsOf(type, n)) rows.push_back({id(n), k, v});
      }
      ASSERT_NO_FATAL_FAILURE(insertMeta(std::string(1, type), rows));  // one batch per table
    }
  }
};

TEST_F(Soak, EveryReplyMatchesTheDatabaseAndMemoryStaysFlat) {
  std::vector<ModelObject> users, posts;
  for (int n = 0; n < objects; ++n) {
    users.push_back(modelOf('u', n));
    posts.push_back(modelOf('p', n));
  }
  std::string sock = dir.file("s");
  auto daemon = Daemon::start(db.dsn, sock);
  ASSERT_TRUE(daemon) << daemon.error();

  std::atomic<long> requests{0}, wrong{0}, missing{0};
  std::atomic<int> reported{0};
  auto check = [&](const std::string& req, const std::string& expected) {
    Reply r = request(sock, req, {.timeout = 30s});
    ++requests;
    if (!r.connected || !r.closed || r.timedOut || r.bytes.empty()) {
      ++missing;
    } else if (r.bytes != expected) {
      ++wrong;
    } else {
      return;
    }
    if (reported++ < 10) {
      ADD_FAILURE() << req << "\n expected " << expected.substr(0, 200) << "\n got (" << r.bytes.size()
                    << " bytes, closed " << r.closed << ", timed out " << r.timedOut << ") " << r.bytes.substr(0, 200);
    }
  };

  // Warm-up: every object of both types is loaded once.
  {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int n = c; n < objects; n += clients) {
          check(getRequest("u", id(n), "nickname"), users[n].replies.empty() ? "404" : users[n].replies[0].second);
          check(getRequest("p", id(n), "nickname"), posts[n].replies.empty() ? "404" : posts[n].replies[0].second);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  long warmKiB = residentKiB(daemon->pid());

  const auto seconds = soakSeconds();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::atomic<long> gets{0}, absent{0}, deletes{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 1);
      while (std::chrono::steady_clock::now() < until) {
        int n = static_cast<int>(rng() % objects);
        bool user = rng() % 2 == 0;
        const ModelObject& m = user ? users[n] : posts[n];
        const char* type = user ? "u" : "p";
        unsigned roll = rng() % 10;
        if (roll < 2) {
          check(deleteRequest(type, id(n)), "200");
          ++deletes;
        } else if (roll < 3 || m.replies.empty()) {
          check(getRequest(type, id(n), roll % 2 ? "absent" : "Nickname"), "404");
          ++absent;
        } else {
          const auto& [key, reply] = m.replies[rng() % m.replies.size()];
          check(getRequest(type, id(n), key), reply);
          ++gets;
        }
      }
    });
  }
  // Samples of the resident memory while the soak runs.
  std::vector<long> samples;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(
        std::min<std::chrono::seconds>(std::chrono::seconds(std::max(1, seconds / 10)), std::chrono::seconds(30)));
    samples.push_back(residentKiB(daemon->pid()));
  }
  for (auto& t : threads) t.join();
  long endKiB = residentKiB(daemon->pid());

  std::string trace;
  for (long s : samples) {
    trace += ' ';
    trace += std::to_string(s);
  }
  std::printf(
      "soak: %d s, %d clients, %ld requests (%ld gets with values, %ld gets of absent keys, %ld deletes), "
      "%ld wrong, %ld missing\n",
      seconds, clients, requests.load(), gets.load(), absent.load(), deletes.load(), wrong.load(), missing.load());
  std::printf("soak: VmRSS after warm-up %ld KiB, at the end %ld KiB; samples (KiB):%s\n", warmKiB, endKiB,
              trace.c_str());
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_TRUE(daemon->running()) << daemon->stderrText();
  EXPECT_EQ(daemon->stderrText(), "");  // no load failed, nothing else to say
#ifndef METACACHED_SANITIZED            // the sanitizers' allocators hold freed memory back on purpose
  // The cache holds every object at most once; growth beyond the warm-up level plus
  // allocator slack would be memory kept per request.
  EXPECT_LT(endKiB, warmKiB + warmKiB / 2 + 16 * 1024);
#endif
}

}  // namespace
}  // namespace metacached
