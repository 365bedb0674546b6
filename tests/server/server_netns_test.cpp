// SPDX-License-Identifier: Apache-2.0
// Agents on other machines: writers and readers, each in a network namespace of its own
// (scripts/netns-harness), reach the server over TCP from their own addresses, and every message
// sent is taken and acknowledged exactly once. The processes are this executable started again
// in a role inside its namespace. Needs root; skipped without it, but not under CI=true.
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/lease.hpp>
#include <perch/common/spool_handle.hpp>
#include "support/lines.hpp"
#include "support/process.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using namespace std::chrono_literals;
using perch_test::Child;
using perch_test::SteadyClock;

constexpr std::string_view kPerch = "inbox";
// With two writers the run sends 400 messages, the figure the final count is checked against.
constexpr int kPerWriter = 200;
// Each name serves three times: as the harness's role name, as the key in the test's maps and, for
// a writer, as the prefix of its bodies ("writer1-0"). Distinct names therefore keep bodies
// distinct across writers.
const std::vector<std::string> kWriterRoles = {"writer1", "writer2"};
const std::vector<std::string> kReaderRoles = {"reader1", "reader2"};
// Bounds both a reader's loop and the test's own polling.
constexpr auto kBound = 120s;

void say(const std::string& line) { perch_test::write_raw(1, line + "\n"); }

// The first column of the first row of `sql` on `uri`, or why there is none.
std::optional<std::string> scalar(const std::string& uri, const std::string& sql,
                                  std::string& why) {
  // libpq hands back a connection object even when connecting failed, and it must still be
  // finished; the error text belongs to it and is copied out first. The result, declared later, is
  // cleared before the connection is closed.
  const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(uri.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    why = PQerrorMessage(conn.get());
    return std::nullopt;
  }
  const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()),
                                                             &PQclear);
  // A query that gives no row also counts as a failure, since there is no first column to return.
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) < 1) {
    why = sql + ": " + PQresultErrorMessage(result.get());
    return std::nullopt;
  }
  // The value's memory belongs to the result, so it is copied before that is cleared. An SQL NULL
  // would read as an empty string here.
  return std::string(PQgetvalue(result.get(), 0, 0));
}

// "H address": where the server sees this role's sessions come from, over the role's URI.
bool say_client_address(const std::string& uri) {
  std::string why;
  // inet_client_addr() is NULL on a Unix-domain socket; 'local' then fails the address comparison
  // visibly instead of leaving a blank.
  const auto seen = scalar(uri, "SELECT coalesce(host(inet_client_addr()), 'local')", why);
  if (!seen) {
    say("E " + why);
    return false;
  }
  say("H " + *seen);
  return true;
}

// Sends PREFIX-0 .. PREFIX-(COUNT-1): "S body id" for each, "D" at the end.
int writer_role(const std::string& argument) {
  // The argument is "uri|prefix|count", as the test joins it; at() throws if a field is missing.
  const auto fields = perch_test::role_fields(argument);
  const std::string& uri = fields.at(0);
  const std::string& prefix = fields.at(1);
  const int count = std::stoi(fields.at(2));
  // This check uses a short connection of its own, not the spool's, which is why the test also
  // looks up the spools' sessions in pg_stat_activity. Exit code 3 means the server or perch could
  // not be opened, 5 that a later operation failed.
  if (!say_client_address(uri)) return 3;
  auto opened = spool::Spool::open(kPerch, uri);
  if (!opened) {
    say("E " + opened.error().describe());
    return 3;
  }
  for (int n = 0; n < count; ++n) {
    const std::string body = prefix + "-" + std::to_string(n);
    // Nothing disturbs the server in this run, so a failed send is not retried: it ends the role
    // and shows up in its exit code.
    auto sent = opened->send("writer", body);
    if (!sent) {
      say("E " + body + ": " + sent.error().describe());
      return 5;
    }
    say("S " + body + " " + std::to_string(*sent));
  }
  // Said only after the last send has returned, so the test may take it to mean that this writer
  // adds nothing more.
  say("D");
  return 0;
}

// Leases and acknowledges until STOP exists: "A body id" once an ack is done. Gives up (6) at
// kBound.
int reader_role(const std::string& argument) {
  const auto fields = perch_test::role_fields(argument);
  const std::string& uri = fields.at(0);
  const fs::path stop = fields.at(1);
  if (!say_client_address(uri)) return 3;
  auto opened = spool::Spool::open(kPerch, uri);
  if (!opened) {
    say("E " + opened.error().describe());
    return 3;
  }
  const auto until = SteadyClock::now() + kBound;
  while (SteadyClock::now() < until) {
    // Looked at only between batches: a reader told to stop has already acknowledged all it
    // leased, so it leaves no message behind under a lease.
    if (fs::exists(stop)) return 0;
    // The 60 s lease is meant to outlast the handling of up to 16 messages by far; one that ran
    // out would let the other reader take the same message.
    auto leased = opened->lease(16, 60s);
    if (!leased) {
      say("E " + leased.error().describe());
      return 5;
    }
    // The outcome of the wait does not matter, as the next round checks the stop file and leases
    // again either way.
    if (leased->empty()) {
      (void)opened->wait_pending(100ms);
      continue;
    }
    for (const spool::LeasedMessage& m : *leased) {
      // Messages are acknowledged one at a time, so that each "A" line stands for exactly one
      // completed ack.
      const spool::LeaseToken token = m.token;
      auto acked = opened->ack(std::span(&token, 1));
      if (!acked) {
        say("E ack " + m.message.body + ": " + acked.error().describe());
        return 5;
      }
      say("A " + m.message.body + " " + std::to_string(m.token.id));
    }
  }
  say("E no stop file within the bound");
  return 6;
}

// These names must match the kinds the test passes to start_in.
const perch_test::Role kWriter("netns-writer", writer_role);
const perch_test::Role kReader("netns-reader", reader_role);

// Runs one harness command to its end; the long-lived "exec" runs go through Child instead.
perch_test::ProcessResult harness(std::vector<std::string> args) {
  perch_test::ProcessRun run;
  run.program = PERCH_NETNS_HARNESS_SCRIPT;
  run.args = std::move(args);
  run.limit = 180s;
  return perch_test::run_process(run);
}

// Takes the harness down at the end, also when the test fails.
class HarnessDown {
 public:
  explicit HarnessDown(fs::path dir) : dir_(std::move(dir)) {}
  // A copy would take the same harness down a second time.
  HarnessDown(const HarnessDown&) = delete;
  HarnessDown& operator=(const HarnessDown&) = delete;
  // An exception leaving a destructor would terminate the process, so a failure to run the script
  // is printed instead. A bad exit code is recorded with EXPECT, since gtest's ASSERT macros
  // cannot be used in a destructor.
  ~HarnessDown() {
    try {
      const auto down = harness({"down", dir_.string()});
      EXPECT_EQ(down.exit_code, 0) << "netns-harness down: " << down.summary();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "netns-harness down could not run: %s\n", e.what());
    }
  }

 private:
  fs::path dir_;
};

// The namespace's address of a role whose URI names the host side of its pair: by the
// harness's layout, host side .4i+1 and namespace .4i+2.
std::string namespace_address(const std::string& uri) {
  // The colon is searched for from the '@' on, because the scheme and a password bring colons of
  // their own. A host ending in .5 (i = 1) gives .6; the highest host side, .253, gives .254, so
  // the addition never carries.
  const auto at = uri.find('@');
  const auto colon = uri.find(':', at);
  const std::string host = uri.substr(at + 1, colon - at - 1);
  const auto dot = host.rfind('.');
  return host.substr(0, dot + 1) + std::to_string(std::stoi(host.substr(dot + 1)) + 1);
}

struct RoleInfo {
  std::string uri;
  std::string address;  // the namespace's own
  // The address the role connects to; a session seen coming from it would not have started inside
  // the namespace.
  std::string host_address;
};

// What one role has reported, rebuilt from its output; a writer fills sent and done, a reader
// fills acks.
struct Seen {
  std::map<std::string, std::int64_t> sent;  // body -> id
  std::map<std::string, int> acks;           // body -> acknowledgements done
  std::string client_address;
  std::vector<std::string> errors;
  bool done = false;
};

// Parses the output from its beginning on each call, so callers must not add up results of
// successive calls for one child. Lines of an unknown kind, such as the test framework's own, are
// passed over.
Seen read_role(std::string_view out) {
  Seen seen;
  for (const std::string_view line : perch_test::complete_lines(out)) {
    std::istringstream in{std::string(line)};
    std::string kind;
    std::string body;
    in >> kind;
    if (kind == "S") {
      std::int64_t id = 0;
      in >> body >> id;
      seen.sent[body] = id;
    } else if (kind == "A") {
      in >> body;
      // Counted, not just noted, so that a second acknowledgement by the same reader shows as 2.
      ++seen.acks[body];
    } else if (kind == "H") {
      in >> seen.client_address;
    } else if (kind == "D") {
      seen.done = true;
    } else if (kind == "E") {
      seen.errors.emplace_back(line);
    }
  }
  return seen;
}

TEST(Netns, ReadersAndWritersInNamespacesTakeEveryMessageOnceOverTcp) {
  perch_test::TempDir tmp;
  const fs::path dir = tmp.path() / "harness";
  std::vector<std::string> up_args = {"up", dir.string()};
  for (const auto* group : {&kReaderRoles, &kWriterRoles}) {
    up_args.insert(up_args.end(), group->begin(), group->end());
  }
  // Made before "up" runs, so that a partial or failed setup is taken down too, and after tmp, so
  // that "down" runs while the directory still exists.
  const HarnessDown guard(dir);
  const auto up = harness(up_args);
  const char* ci = std::getenv("CI");
  // Exit code 77 is taken as "cannot run here". With CI=true it falls through to the assertion
  // below and fails, so a CI run cannot pass by skipping. The null check must come first: a
  // string_view cannot be built from a null pointer.
  if (up.exit_code == 77 && (ci == nullptr || std::string_view(ci) != "true")) {
    GTEST_SKIP() << up.err;
  }
  ASSERT_EQ(up.exit_code, 0) << "netns-harness up: " << up.summary();

  std::map<std::string, RoleInfo> roles;
  for (const std::string_view line : perch_test::lines_of(up.out)) {
    std::istringstream in{std::string(line)};
    std::string role;
    std::string ns;
    std::string uri;
    in >> role >> ns >> uri;
    const auto at = uri.find('@');
    const std::string host = uri.substr(at + 1, uri.find(':', at) - at - 1);
    roles[role] = {uri, namespace_address(uri), host};
  }
  // The lookups by role name below use operator[], which would quietly add an empty entry for a
  // role the harness did not report.
  ASSERT_EQ(roles.size(), kReaderRoles.size() + kWriterRoles.size()) << up.out;

  const auto local = harness({"local-uri", dir.string()});
  ASSERT_EQ(local.exit_code, 0) << local.summary();
  const std::string admin(perch_test::lines_of(local.out).at(0));
  {
    // Makes the perch before any child starts; the block ends this handle's life so that it takes
    // no part in the run.
    auto made = spool::Spool::open(kPerch, admin);
    ASSERT_TRUE(made) << made.error().describe();
  }
  const fs::path stop = tmp.path() / "stop";

  // A child that does not take up its role runs no tests ("-*") instead of this one again.
  auto start_in = [&](const std::string& role, const std::string& kind,
                      const std::string& argument) {
    perch_test::ProcessRun run;
    run.program = PERCH_NETNS_HARNESS_SCRIPT;
    run.args = {"exec", dir.string(), role, perch_test::self_executable().string(),
                "--gtest_filter=-*"};
    run.env = {perch_test::role_entry(kind, argument)};
    // 180 s against the reader's own 120 s, so that a reader that sees no stop file can still
    // report it and exit with 6.
    run.limit = kBound + 60s;
    return Child::start(run);
  };
  std::map<std::string, Child> children;
  for (const std::string& role : kWriterRoles) {
    children.emplace(role,
                     start_in(role, "netns-writer",
                              roles[role].uri + "|" + role + "|" + std::to_string(kPerWriter)));
  }
  for (const std::string& role : kReaderRoles) {
    children.emplace(role, start_in(role, "netns-reader", roles[role].uri + "|" + stop.string()));
  }

  // Until the writers are done and nothing is pending; meanwhile, where the server sees the
  // spools' sessions come from.
  std::set<std::string> session_addresses;
  const auto deadline = SteadyClock::now() + kBound;
  std::string last;
  bool finished = false;
  while (!finished && SteadyClock::now() < deadline) {
    // Both figures start at zero each round because read_role goes through the whole output again.
    std::size_t writers_done = 0;
    std::size_t acked = 0;
    for (auto& [role, child] : children) {
      (void)child.pump(SteadyClock::now() + 10ms);
      const Seen seen = read_role(child.output());
      writers_done += seen.done ? 1 : 0;
      acked += seen.acks.size();
    }
    std::string why;
    // string_agg over no sessions is NULL, hence the coalesce to an empty string, from which no
    // address is read. The application name keeps the roles' plain address checks out of the list.
    const auto addresses =
        scalar(admin,
               "SELECT coalesce(string_agg(DISTINCT host(client_addr), ' '), '') FROM "
               "pg_stat_activity WHERE application_name = 'perch-core' AND client_addr IS NOT "
               "NULL",
               why);
    ASSERT_TRUE(addresses) << why;
    std::istringstream in(*addresses);
    // Gathered over all rounds, since a writer's session may be gone by the next look.
    for (std::string a; in >> a;) session_addresses.insert(a);
    const auto pending = scalar(admin, "SELECT count(*) FROM perch_pending", why);
    ASSERT_TRUE(pending) << why;
    // An empty table alone proves nothing, as it is also empty before the first send. The outputs
    // were read before the count, so once both writers had said "D" no later send can follow the
    // 0.
    finished = writers_done == kWriterRoles.size() && *pending == "0";
    last = "writers done " + std::to_string(writers_done) + ", acked " + std::to_string(acked) +
           ", pending " + *pending;
  }
  // Written even when the bound was missed, since the readers wait for it; the temporary stream
  // closes the file at the end of this statement.
  std::ofstream(stop) << "stop\n";
  // Not an ASSERT, so that the children are still collected and their errors shown.
  EXPECT_TRUE(finished) << "the run did not end within its bound: " << last;

  std::map<std::string, std::int64_t> sent;
  std::map<std::string, int> acks;
  for (auto& [role, child] : children) {
    const auto result = child.finish();
    EXPECT_EQ(result.exit_code, 0) << role << ": " << result.summary();
    const Seen seen = read_role(result.out);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(seen.errors.empty()) << role << ": " << seen.errors.front();
    EXPECT_EQ(seen.client_address, roles[role].address)
        << role << "'s session came from " << seen.client_address << ", not from its namespace ("
        << roles[role].address << "; the host side is " << roles[role].host_address << ")";
    for (const auto& [body, id] : seen.sent) {
      EXPECT_TRUE(sent.emplace(body, id).second) << body << " was sent twice";
    }
    // Summed over the readers: a message acknowledged once by each of them counts 2 and fails
    // below.
    for (const auto& [body, times] : seen.acks) acks[body] += times;
  }

  EXPECT_EQ(sent.size(), kWriterRoles.size() * kPerWriter);
  for (const auto& [body, id] : sent) {
    // A body nobody acknowledged gets a 0 entry here, which the next loop does not mind, as the
    // body is in sent.
    EXPECT_EQ(acks[body], 1) << body << " (id " << id << ") was acknowledged " << acks[body]
                             << " times";
  }
  for (const auto& [body, times] : acks) {
    EXPECT_TRUE(sent.contains(body)) << body << " was acknowledged and never sent";
  }
  std::string why;
  const auto left = scalar(admin, "SELECT count(*) FROM perch_pending", why);
  ASSERT_TRUE(left) << why;
  EXPECT_EQ(*left, "0") << "messages left pending";
  const auto delivered = scalar(admin, "SELECT count(*) FROM perch_delivered", why);
  ASSERT_TRUE(delivered) << why;
  // Compares the server's own record with the children's reports: a message stored twice would
  // make this count too high.
  EXPECT_EQ(*delivered, std::to_string(sent.size()));

  // Every spool session over TCP came from a namespace, none from the host's side, and each
  // reader's (they stay until the stop file) was seen.
  std::set<std::string> namespace_addresses;
  for (const auto& [role, info] : roles) {
    namespace_addresses.insert(info.address);
    EXPECT_FALSE(session_addresses.contains(info.host_address))
        << "a session came from the host side's " << info.host_address;
  }
  for (const std::string& a : session_addresses) {
    EXPECT_TRUE(namespace_addresses.contains(a)) << "a session came from " << a;
  }
  // Only readers are required to have been seen; a writer may come and go between two looks.
  for (const std::string& role : kReaderRoles) {
    EXPECT_TRUE(session_addresses.contains(roles[role].address))
        << role << "'s spool session was never seen from " << roles[role].address;
  }
}

}  // namespace
