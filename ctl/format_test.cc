// metacachedctl's pieces without a daemon: the JSON reader, the three forms of the
// stats, and the judgement of the follower's status file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "ctl/follower_state.h"
#include "ctl/json_value.h"
#include "ctl/stats_format.h"
#include "testsupport/daemon.h"

namespace metacached::ctl {
namespace {

// Feeds fixed texts to the JSON reader, the three stats printers and the status file reader, and
// looks for exact pieces of what they return. The printers share one made-up stats object,
// statsObject(), and two made-up followers, one running and one absent. The time is passed in as
// 1000 where an age is shown or judged, so the results do not depend on the clock.
TEST(Json, ReadsDocumentsAndRefusesOthers) {
  Result<JsonValue> v = parseJson(R"( {"a":{"b":[1,"x\u00e9\n",true,null]},"n":18446744073709551615,"f":-1.5,"a":2} )");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->find("a")->unsignedNumber(), 2u) << "the last member of a name counts";
  EXPECT_EQ(v->find("n")->unsignedNumber(), 18446744073709551615u);
  EXPECT_EQ(v->find("f")->unsignedNumber(), std::nullopt);
  EXPECT_EQ(v->find("f")->number(), -1.5);
  // Both members named "a" are kept in document order; only find() prefers the last. The first is
  // therefore reached by its index.
  const JsonValue& first = v->members[0].value;
  EXPECT_EQ(first.at({"b"})->items.at(1).string(), "x\xC3\xA9\n");
  EXPECT_EQ(toJson(first), "{\"b\":[1,\"x\xC3\xA9\\u000a\",true,null]}");
  EXPECT_EQ(v->at({"a", "b"}), nullptr) << "a path through a number ends";

  // Arrays may nest 64 deep. One level more is refused although the brackets match, and the last
  // line of the test checks that 64 still passes.
  std::string deep = std::string(65, '[') + std::string(65, ']');
  for (std::string bad : {"", "{", "[1,]", R"({"a":1} x)", "{'a':1}", "nul", deep.c_str()}) {
    EXPECT_FALSE(parseJson(bad)) << bad;
  }
  EXPECT_TRUE(parseJson(std::string(64, '[') + std::string(64, ']')));
}

// A stats object as the daemon writes it, with round figures.
std::string statsObject(uint64_t maxMemory) {
  // Three bounds but four counts: the last count is for loads slower than the highest bound.
  std::string buckets = R"("le_us":[16,23,32],"counts":[1,2,0,1])";
  // Misses are derived from the other two, so the figures agree with each other. The posts are
  // given no gets at all, which is the case where no hit ratio can be formed.
  auto cache = [&](int gets, int hits) {
    return R"({"objects":12,"bytes":1572864,"gets":)" + std::to_string(gets) + R"(,"hits":)" + std::to_string(hits) +
           R"(,"misses":)" + std::to_string(gets - hits) +
           R"(,"loads":3,"failed_loads":1,"load_statements":4,"load_time_p50_us":23,"load_time_p99_us":2896,)"
           R"("load_time_total_us":1500000,"load_time_buckets":{)" +
           buckets + R"(},"evictions":5,"deletes":6,"flushes":7,"object_requests":8,"ids_asked":9})";
  };
  return R"({"version":"9.8.7","pid":42,"uptime_seconds":93784,"max_memory":)" + std::to_string(maxMemory) +
         R"(,"bytes_held":3145728,"users":)" + cache(40, 30) + R"(,"posts":)" + cache(0, 0) +
         R"(,"connections":{"open":2,"accepted":100,"accepts_paused":3},)"
         R"("database":{"connections_open":4,"logins":5,"login_failures":1}})";
}

// The times are chosen against a `now` of 1000: the last event at 990 is 10 s ago, and the last
// error at 900 is 100 s ago.
FollowerState runningFollower() {
  FollowerState f;
  f.running = true;
  f.status = parseJson(R"({"pid":7,"updated":1000,"state":"following","position":"0-1-99","lag_seconds":3,)"
                       R"("last_event":990,"last_contact":999,"last_error":"3 connection lost","last_error_time":900})")
                 .value();
  return f;
}

FollowerState absentFollower() {
  FollowerState f;
  f.absence = "no status file at /x";
  return f;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(StatsForms, ForAPerson) {
  // The uptime of 93784 s is 86400 + 7200 + 180 + 4, shown as 1 d 2 h 3 min with the seconds
  // dropped. 30 hits of 40 gets make 75.0 %, 1572864 bytes are 1.5 MiB, and 2896 µs round to 2.90
  // ms. A memory bound of 0 is shown as no bound.
  JsonValue stats = parseJson(statsObject(0)).value();
  std::string shown = humanStats(&stats, runningFollower(), 1000);
  for (std::string part : {
           "metacached 9.8.7 (pid 42), up 1 d 2 h 3 min\n",
           "memory: 3.0 MiB held, no bound\n",
           "hit ratio                     75.0 %           -\n",  // no gets: no ratio
           "held (MiB)                       1.5         1.5\n",
           "load time p50                0.02 ms     0.02 ms\n",
           "load time p99                2.90 ms     2.90 ms\n",
           "whole-object requests              8           8\n",
           "connections: 2 open, 100 accepted, accepting paused 3 times\n",
           "database connections: 4 open, 5 logins, 1 failed\n",
           "follower: following, confirmed up to GTID 0-1-99, 3 s behind\n",
           "(10 s ago)\n",
           "(100 s ago): 3 connection lost\n",
       }) {
    EXPECT_TRUE(contains(shown, part)) << part << "\nin:\n" << shown;
  }
  // 256 << 20 is 256 MiB in bytes, of which the 3 MiB held are 1.17 %, shown as 1.2 %.
  JsonValue bounded = parseJson(statsObject(256 << 20)).value();
  EXPECT_TRUE(
      contains(humanStats(&bounded, runningFollower(), 1000), "memory: 3.0 MiB held, bound 256.0 MiB (1.2 %)\n"));
  // Without stats from the daemon, the follower's line is all that is printed.
  EXPECT_EQ(humanStats(nullptr, absentFollower(), 1000), "follower: not running: no status file at /x\n");
}

TEST(StatsForms, ForPrometheus) {
  JsonValue stats = parseJson(statsObject(0)).value();
  // The counts 1, 2, 0, 1 add up to 1, 3, 3, 4 as the buckets go on, so the +Inf bucket equals the
  // count. Times change from microseconds to seconds: 16 becomes 1.6e-05, and the total of 1500000
  // becomes 1.5.
  std::string text = prometheusStats(&stats, runningFollower());
  for (std::string part : {
           "# TYPE metacached_up gauge\nmetacached_up 1\n",
           "metacached_info{version=\"9.8.7\"} 1\n",
           "# TYPE metacached_hits_total counter\nmetacached_hits_total{cache=\"users\"} "
           "30\nmetacached_hits_total{cache=\"posts\"} 0\n",
           // Cumulative buckets in seconds, the last one +Inf, then the sum and the count.
           "metacached_load_duration_seconds_bucket{cache=\"users\",le=\"1.6e-05\"} 1\n"
           "metacached_load_duration_seconds_bucket{cache=\"users\",le=\"2.3e-05\"} 3\n"
           "metacached_load_duration_seconds_bucket{cache=\"users\",le=\"3.2e-05\"} 3\n"
           "metacached_load_duration_seconds_bucket{cache=\"users\",le=\"+Inf\"} 4\n"
           "metacached_load_duration_seconds_sum{cache=\"users\"} 1.5\n"
           "metacached_load_duration_seconds_count{cache=\"users\"} 4\n",
           "metacached_database_login_failures_total 1\n",
           "metacached_follower_following 1\n",
           "metacached_follower_lag_seconds 3\n",
           "metacached_follower_last_error_timestamp_seconds 900\n",
       }) {
    EXPECT_TRUE(contains(text, part)) << part << "\nin:\n" << text;
  }
  // Every sample's family is declared before it, once.
  std::vector<std::string> declared;
  size_t at = 0;
  while ((at = text.find("# TYPE ", at)) != std::string::npos) {
    // Steps over the seven characters of "# TYPE ", so that the name starts here and the next
    // search cannot find the same line again.
    at += 7;
    std::string name = text.substr(at, text.find(' ', at) - at);
    EXPECT_EQ(std::count(declared.begin(), declared.end(), name), 0) << name;
    declared.push_back(name);
  }

  // With the daemon down, its figures must be left out, not printed as zero, which Prometheus
  // would take for a counter reset. The same goes for the lag of an absent follower.
  std::string down = prometheusStats(nullptr, absentFollower());
  EXPECT_TRUE(contains(down, "metacached_up 0\n")) << down;
  EXPECT_TRUE(contains(down, "metacached_follower_up 0\n")) << down;
  EXPECT_FALSE(contains(down, "metacached_hits_total")) << down;
  EXPECT_FALSE(contains(down, "metacached_follower_lag_seconds")) << down;
}

TEST(StatsForms, AsJsonWithTheFollower) {
  // The line break stands for the end of the daemon's output as it may reach jsonStats(). The last
  // two characters of `raw` are thus the closing brace and the break, and everything before them
  // must come through byte for byte, with the follower's member added after it.
  std::string raw = statsObject(0) + "\n";
  for (const FollowerState& follower : {runningFollower(), absentFollower()}) {
    std::string text = jsonStats(raw, follower);
    ASSERT_EQ(text.back(), '\n');
    Result<JsonValue> parsed = parseJson(text);
    ASSERT_TRUE(parsed) << parsed.error() << ": " << text;
    EXPECT_EQ(text.substr(0, raw.size() - 2), raw.substr(0, raw.size() - 2)) << "the daemon's object as it came";
    EXPECT_EQ(parsed->at({"follower", "running"})->boolean, follower.running);
    // Of these two followers, the running one has a status and a null reason, the absent one a
    // reason and a null status. Both members are present each time, so a reader of the JSON need
    // not test for them.
    if (follower.running) {
      EXPECT_EQ(parsed->at({"follower", "status", "position"})->string(), "0-1-99");
      EXPECT_EQ(parsed->at({"follower", "reason"})->type, JsonValue::Type::null);
    } else {
      EXPECT_EQ(parsed->at({"follower", "reason"})->string(), "no status file at /x");
      EXPECT_EQ(parsed->at({"follower", "status"})->type, JsonValue::Type::null);
    }
  }
}

TEST(FollowerStatusFile, IsJudgedByItsAge) {
  testsupport::TempDir dir;
  // The stream is a temporary, closed at the end of its statement, so the text is in the file
  // before the path is returned.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.file(name)) << text;
    return dir.file(name);
  };
  struct Case {
    std::string path;
    bool running;
    std::string absence;
  };
  // Judged at 1000, the last two cases lie on either side of the ten-second limit: 989 is 11 s old
  // and stale, 990 is 10 s old and still fresh. The case named "other" is valid JSON but has no
  // "updated" member.
  const Case cases[] = {
      {dir.file("none"), false, "no status file at " + dir.file("none")},
      {write("garbage", "not json"), false, "is not a status file of metacached-follow"},
      {write("other", R"({"state":"following"})"), false, "is not a status file of metacached-follow"},
      {write("stale", R"({"updated":989,"state":"following"})"), false,
       "has stopped: its status was last written 11 s ago"},
      {write("fresh", R"({"updated":990,"state":"following"})"), true, ""},
  };
  for (const Case& c : cases) {
    FollowerState state = readFollowerState(c.path, 1000);
    EXPECT_EQ(state.running, c.running) << c.path;
    EXPECT_TRUE(contains(state.absence, c.absence)) << c.path << ": " << state.absence;
    // A reason is given exactly when the follower is not running.
    EXPECT_EQ(state.absence.empty(), c.running) << c.path;
  }
}

}  // namespace
}  // namespace metacached::ctl
