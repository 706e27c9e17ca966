// The forms of the stats.
#include "ctl/stats_format.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "common/log.h"
#include "protocol/json_writer.h"

namespace metacached::ctl {

namespace {

// Each name is both the member looked up in the stats object and the value of the cache label.
// humanStats spells the two names out itself, so a further cache has to be added there as well.
constexpr const char* cacheNames[] = {"users", "posts"};

// Folds the ways a figure can be absent into one empty result: no stats at all, a missing member
// on the path, or a value that is not a whole number from 0 up. The callers then decide between a
// dash, a zero and no sample.
std::optional<uint64_t> count(const JsonValue* root, std::initializer_list<std::string_view> path) {
  const JsonValue* v = root == nullptr ? nullptr : root->at(path);
  return v == nullptr ? std::nullopt : v->unsignedNumber();
}

// The format must take exactly one double. Results longer than 63 characters would be cut by
// snprintf, so it suits short figures only.
std::string printf1(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string orDash(std::optional<uint64_t> n) { return n ? std::to_string(*n) : "-"; }
std::string mib(std::optional<uint64_t> bytes) {
  // 1572864 bytes give 1.5; the unit is left to the caller, as the table names it in the row's
  // label.
  return bytes ? printf1("%.1f", static_cast<double>(*bytes) / (1024.0 * 1024.0)) : "-";
}
std::string millis(std::optional<uint64_t> micros) {
  return micros ? printf1("%.2f ms", static_cast<double>(*micros) / 1000.0) : "-";
}
std::string ratio(std::optional<uint64_t> part, std::optional<uint64_t> whole) {
  // A whole of 0 has no meaningful share and would divide by zero, so a cache without gets shows a
  // dash. 1 of 3 gives 33.3 %.
  if (!part || !whole || *whole == 0) return "-";
  return printf1("%.1f %%", 100.0 * static_cast<double>(*part) / static_cast<double>(*whole));
}

std::string duration(uint64_t seconds) {
  // Each unit is reduced by the next larger one: 90061 seconds are 1 day, 25 % 24 = 1 hour and
  // 1501 % 60 = 1 minute, shown as 1 d 1 h 1 min. Seconds are dropped from one hour up.
  uint64_t days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60;
  if (days > 0) return std::to_string(days) + " d " + std::to_string(hours) + " h " + std::to_string(minutes) + " min";
  if (hours > 0) return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
  if (minutes > 0) return std::to_string(minutes) + " min " + std::to_string(seconds % 60) + " s";
  return std::to_string(seconds) + " s";
}

std::string padded(const std::string& text, size_t width, bool right) {
  // Text that is too long is kept whole and pushes the row out of line, and the early return also
  // keeps the unsigned subtraction below from wrapping. The width counts bytes.
  if (text.size() >= width) return text;
  std::string pad(width - text.size(), ' ');
  return right ? pad + text : text + pad;
}

// The follower's line for a person.
std::string followerLine(const FollowerState& follower, int64_t now) {
  // Everything below reads follower.status, which is left alone when the follower is not running;
  // absence then gives the reason.
  if (!follower.running) return "follower: not running: " + follower.absence + "\n";
  const JsonValue& s = follower.status;
  auto text = [&](std::string_view name) {
    const JsonValue* v = s.find(name);
    // A missing member and one that is not a string both come out empty, which the callers below
    // show as (none) or none.
    return v != nullptr && v->string() ? *v->string() : std::string();
  };
  auto when = [&](std::string_view name) -> std::string {
    const JsonValue* v = s.find(name);
    // A null or missing time means that the event has not happened. A fraction of a second is cut
    // off by the conversion below.
    if (v == nullptr || !v->number()) return "never";
    auto t = static_cast<int64_t>(*v->number());
    return localTimestamp(static_cast<std::time_t>(t)) + " (" + std::to_string(now - t) + " s ago)";
  };
  std::string line = "follower: " + text("state");
  std::string position = text("position");
  line += ", confirmed up to GTID " + (position.empty() ? std::string("(none)") : position);
  const JsonValue* lag = s.find("lag_seconds");
  // Without a usable figure the lag is left out of the line altogether, so that unknown is not
  // mistaken for 0 s behind.
  if (lag != nullptr && lag->unsignedNumber()) line += ", " + std::to_string(*lag->unsignedNumber()) + " s behind";
  line += "\n  last event " + when("last_event");
  std::string error = text("last_error");
  // last_error decides alone: without its text the time is not shown, even if last_error_time is
  // there.
  line += "\n  last error " + (error.empty() ? std::string("none") : when("last_error_time") + ": " + error);
  return line + "\n";
}

// Appends one metric family: its help, its type and its samples.
class Metrics {
 public:
  // In the Prometheus text format the samples of a family follow its HELP and TYPE lines as one
  // group, so call this once for a name, directly before its samples.
  void family(const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
  }
  void sample(const std::string& nameAndLabels, const std::string& value) { out += nameAndLabels + " " + value + "\n"; }
  void sample(const std::string& nameAndLabels, std::optional<uint64_t> value) {
    // An unknown figure adds no line, as a 0 would be taken for a measurement. The family's HELP
    // and TYPE lines may then stand without a sample.
    if (value) sample(nameAndLabels, std::to_string(*value));
  }
  // A family of one sample without labels.
  void single(const char* name, const char* type, const char* help, std::optional<uint64_t> value) {
    family(name, type, help);
    sample(name, value);
  }
  // One family of both caches, from member `field` of each.
  void perCache(const JsonValue& stats, const char* name, const char* type, const char* help, const char* field) {
    family(name, type, help);
    for (const char* cache : cacheNames) {
      // Gives for example metacached_gets_total{cache="users"}; a cache that lacks the field is
      // skipped while the other one is still written.
      sample(std::string(name) + "{cache=\"" + cache + "\"}", count(&stats, {cache, field}));
    }
  }
  std::string out;
};

// Callers divide microseconds by 1e6 first, so 2500 of them print as 0.0025, without trailing
// zeros.
std::string seconds(double s) { return printf1("%.6g", s); }

}  // namespace

// Without stats only the follower's line is returned; the caller reports the daemon's trouble
// itself.
std::string humanStats(const JsonValue* stats, const FollowerState& follower, int64_t now) {
  std::string out;
  if (stats != nullptr) {
    const JsonValue* version = stats->find("version");
    out += "metacached " + (version != nullptr && version->string() ? *version->string() : std::string("?"));
    out += " (pid " + orDash(count(stats, {"pid"})) + "), up " +
           duration(count(stats, {"uptime_seconds"}).value_or(0)) + "\n";
    // A bound of 0 means that there is none, and a missing one is shown the same way. With 512 MiB
    // held of 1024 the share reads 50.0 %.
    std::optional<uint64_t> bound = count(stats, {"max_memory"}), held = count(stats, {"bytes_held"});
    out += "memory: " + mib(held) + " MiB held, ";
    out +=
        bound && *bound > 0 ? "bound " + mib(bound) + " MiB (" + ratio(held, bound) + ")\n" : std::string("no bound\n");
    out += "\n";

    struct Row {
      const char* label;
      std::string users, posts;
    };
    std::vector<Row> rows;
    // Calls cell once for each cache, so a row is described by its label and one function from
    // cache name to text.
    auto row = [&](const char* label, auto cell) { rows.push_back({label, cell("users"), cell("posts")}); };
    auto field = [&](const char* name) {
      // Captures by copy because the returned lambda outlives this call and its parameter name; a
      // reference to it would dangle by the time row calls the cell.
      return [=](const char* cache) { return orDash(count(stats, {cache, name})); };
    };
    row("objects", field("objects"));
    row("held (MiB)", [&](const char* cache) { return mib(count(stats, {cache, "bytes"})); });
    row("gets", field("gets"));
    row("hit ratio", [&](const char* cache) {
      // Both figures come from the same cache and the same reply, so the ratio covers one moment
      // of that cache.
      return ratio(count(stats, {cache, "hits"}), count(stats, {cache, "gets"}));
    });
    row("hits", field("hits"));
    row("misses", field("misses"));
    row("loads", field("loads"));
    row("failed loads", field("failed_loads"));
    row("load time p50", [&](const char* cache) { return millis(count(stats, {cache, "load_time_p50_us"})); });
    row("load time p99", [&](const char* cache) { return millis(count(stats, {cache, "load_time_p99_us"})); });
    row("evictions", field("evictions"));
    row("deletes", field("deletes"));
    row("flushes", field("flushes"));
    row("whole-object requests", field("object_requests"));
    row("IDs asked", field("ids_asked"));
    constexpr size_t labelWidth = 24, cellWidth = 12;
    out += padded("", labelWidth, false) + padded("users", cellWidth, true) + padded("posts", cellWidth, true) + "\n";
    for (const Row& r : rows) {
      out += padded(r.label, labelWidth, false) + padded(r.users, cellWidth, true) + padded(r.posts, cellWidth, true) +
             "\n";
    }
    out += "\n";
    out += "connections: " + orDash(count(stats, {"connections", "open"})) + " open, " +
           orDash(count(stats, {"connections", "accepted"})) + " accepted, accepting paused " +
           orDash(count(stats, {"connections", "accepts_paused"})) + " times\n";
    out += "database connections: " + orDash(count(stats, {"database", "connections_open"})) + " open, " +
           orDash(count(stats, {"database", "logins"})) + " logins, " +
           orDash(count(stats, {"database", "login_failures"})) + " failed\n";
  }
  return out + followerLine(follower, now);
}

// Splices a follower member into the daemon's reply as text instead of writing the parsed tree
// back, so the daemon's own figures stay byte for byte as sent. raw should be a JSON object, which
// the stats command checks beforehand; text that does not end in a closing brace goes out without
// the follower.
std::string jsonStats(std::string_view raw, const FollowerState& follower) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == ' ')) raw.remove_suffix(1);
  std::string member;
  {
    protocol::JsonObjectWriter f(member);
    f.member("running") += follower.running ? "true" : "false";
    if (follower.running) {
      f.null("reason");
    } else {
      f.string("reason", follower.absence);
    }
    // Age and status depend on whether a status object was read, not on running, so a status held
    // for a stopped follower is still shown beside the reason.
    bool read = follower.status.type == JsonValue::Type::object;
    if (read) {
      f.number("age_seconds", follower.age);
    } else {
      f.null("age_seconds");
    }
    f.member("status") += read ? toJson(follower.status) : "null";
  }
  std::string out(raw);
  if (!out.empty() && out.back() == '}') {
    out.pop_back();
    // Once its last brace is gone, {"a":1} needs a comma before the new member, while {} leaves
    // just the opening brace and must not get one.
    out += out.back() == '{' ? "" : ",";
    out += "\"follower\":" + member + "}";
  }
  return out + "\n";
}

std::string prometheusStats(const JsonValue* stats, const FollowerState& follower) {
  Metrics m;
  m.family("metacached_up", "gauge", "Whether the daemon answered the stats request.");
  // This sample is written in both cases, so a failed request shows up as 0 and not as a gap; the
  // daemon's other metrics are left out then.
  m.sample("metacached_up", stats != nullptr ? "1" : "0");
  if (stats != nullptr) {
    const JsonValue* version = stats->find("version");
    m.family("metacached_info", "gauge", "The daemon's version, as a label.");
    std::string label;
    // The quotes around the label's value come from this call, so none are added when the sample
    // is put together. An unknown version becomes an empty label.
    protocol::appendJsonQuoted(version != nullptr && version->string() ? *version->string() : "", label);
    m.sample("metacached_info{version=" + label + "}", "1");
    m.single("metacached_uptime_seconds", "gauge", "Seconds since the daemon started.",
             count(stats, {"uptime_seconds"}));
    m.single("metacached_max_memory_bytes", "gauge", "The bound on the bytes the caches hold (0: none).",
             count(stats, {"max_memory"}));
    m.single("metacached_held_bytes", "gauge", "Bytes the caches hold together.", count(stats, {"bytes_held"}));
    m.perCache(*stats, "metacached_objects", "gauge", "Objects the cache holds.", "objects");
    m.perCache(*stats, "metacached_cache_bytes", "gauge", "Bytes the cache holds.", "bytes");
    m.perCache(*stats, "metacached_gets_total", "counter",
               "Lookups of objects (each get, each ID of a whole-object request).", "gets");
    m.perCache(*stats, "metacached_hits_total", "counter", "Lookups that found the object loaded.", "hits");
    m.perCache(*stats, "metacached_misses_total", "counter", "Lookups that waited for a load.", "misses");
    m.perCache(*stats, "metacached_loads_total", "counter", "Objects loaded from the database.", "loads");
    m.perCache(*stats, "metacached_failed_loads_total", "counter", "Objects whose load failed.", "failed_loads");
    m.family("metacached_load_duration_seconds", "histogram", "Time of the load statements.");
    for (const char* cache : cacheNames) {
      const JsonValue* bounds = stats->at({cache, "load_time_buckets", "le_us"});
      const JsonValue* counts = stats->at({cache, "load_time_buckets", "counts"});
      // There has to be one count more than there are bounds, the last being for times above the
      // highest bound. Otherwise the counts cannot be matched to bounds, and this cache's
      // histogram is skipped while the other's is still written.
      if (bounds == nullptr || counts == nullptr || counts->items.size() != bounds->items.size() + 1) continue;
      std::string labels = std::string("cache=\"") + cache + "\"";
      uint64_t cumulative = 0;
      for (size_t b = 0; b < counts->items.size(); ++b) {
        // The reply counts each bucket on its own, but Prometheus wants every bucket to include
        // the smaller ones. Bounds of 100 and 1000 us with counts 3, 2 and 1 become le 0.0001 with
        // 3, le 0.001 with 5 and le +Inf with 6.
        cumulative += counts->items[b].unsignedNumber().value_or(0);
        std::string le = b < bounds->items.size()
                             ? seconds(static_cast<double>(bounds->items[b].unsignedNumber().value_or(0)) / 1e6)
                             : "+Inf";
        m.sample("metacached_load_duration_seconds_bucket{" + labels + ",le=\"" + le + "\"}",
                 std::to_string(cumulative));
      }
      m.sample("metacached_load_duration_seconds_sum{" + labels + "}",
               seconds(static_cast<double>(count(stats, {cache, "load_time_total_us"}).value_or(0)) / 1e6));
      // After the loop cumulative equals the +Inf bucket, as the format demands of a histogram's
      // count, so it is reused here and not read from another figure.
      m.sample("metacached_load_duration_seconds_count{" + labels + "}", std::to_string(cumulative));
    }
    m.perCache(*stats, "metacached_evictions_total", "counter", "Objects given up for the memory bound.", "evictions");
    m.perCache(*stats, "metacached_deletes_total", "counter", "Delete requests.", "deletes");
    m.perCache(*stats, "metacached_flushes_total", "counter", "Forgets of the whole cache.", "flushes");
    m.perCache(*stats, "metacached_object_requests_total", "counter", "Requests of whole objects.", "object_requests");
    m.perCache(*stats, "metacached_ids_asked_total", "counter", "IDs named by requests of whole objects.", "ids_asked");
    m.single("metacached_connections_open", "gauge", "Client connections open.", count(stats, {"connections", "open"}));
    m.single("metacached_connections_accepted_total", "counter", "Client connections accepted.",
             count(stats, {"connections", "accepted"}));
    m.single("metacached_accepts_paused_total", "counter", "Pauses of accepting after a failed accept.",
             count(stats, {"connections", "accepts_paused"}));
    m.single("metacached_database_connections_open", "gauge", "Database connections open.",
             count(stats, {"database", "connections_open"}));
    m.single("metacached_database_logins_total", "counter", "Database connections made.",
             count(stats, {"database", "logins"}));
    m.single("metacached_database_login_failures_total", "counter", "Database connections that failed.",
             count(stats, {"database", "login_failures"}));
  }
  m.family("metacached_follower_up", "gauge", "Whether metacached-follow runs (its status file is fresh).");
  m.sample("metacached_follower_up", follower.running ? "1" : "0");
  // A follower that is not running publishes only the 0 above, so that old lag and times do not
  // pass for current ones.
  if (follower.running) {
    const JsonValue& s = follower.status;
    auto value = [&](const char* name) {
      const JsonValue* v = s.find(name);
      return v == nullptr ? std::optional<uint64_t>() : v->unsignedNumber();
    };
    m.family("metacached_follower_following", "gauge", "Whether the follower's stream of the binary log is up.");
    const JsonValue* state = s.find("state");
    // string() is empty for a state that is not a string, and an empty optional is unequal to any
    // text, so such a state gives 0 like a missing one.
    m.sample("metacached_follower_following", state != nullptr && state->string() == "following" ? "1" : "0");
    // value is empty for a null or missing member, so these three families can appear without a
    // sample, for example while no error has been recorded.
    m.single("metacached_follower_lag_seconds", "gauge",
             "Age of the oldest change whose deletes the daemon has not confirmed.", value("lag_seconds"));
    m.single("metacached_follower_last_event_timestamp_seconds", "gauge", "When the last event of the log arrived.",
             value("last_event"));
    m.single("metacached_follower_last_error_timestamp_seconds", "gauge", "When the follower's last fault happened.",
             value("last_error_time"));
  }
  return m.out;
}

}  // namespace metacached::ctl
