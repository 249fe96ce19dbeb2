// meterd's ledger at scale: the cost of a registration as 65,534 agents register, what a
// 65,535th gets, one identity registering again 70,000 times, and the stall of expiring
// 5k-40k registrations that fell silent together (the longest slice between call batches).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "meterd/ledger/ledger.h"

namespace {

using Clock = std::chrono::steady_clock;
using meterd::Address;

// Converts the steady-clock time elapsed since `since` into seconds as a double, so
// sub-microsecond costs survive the later scaling to µs or ms.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Each benchmark builds its own Scratch, so it starts from an empty SQLite file in a fresh
// temporary folder.
struct Scratch {
  std::string folder;
  std::unique_ptr<meterd::Store> store;
  std::unique_ptr<meterd::Ledger> ledger;
  Scratch() {
    // mkdtemp rewrites the six X's in place, so the pattern has to be a writable array, not a
    // string literal.
    char pattern[] = "/tmp/benchscaleXXXXXX";
    folder = ::mkdtemp(pattern);
    store = std::make_unique<meterd::SqliteStore>(folder + "/meterd.db");
    ledger = std::make_unique<meterd::Ledger>(*store, meterd::Settings{});
  }
  ~Scratch() {
    // Both objects are released before remove_all, so the database is closed before its folder is
    // deleted.
    ledger.reset();
    store.reset();
    std::filesystem::remove_all(folder);
  }
};

// Bits 16-23, 8-15 and 0-7 of i fill the third to fifth bytes, so every i below 2^24 gets its own
// Address. For example, i = 65534 gives {127,0,0,255,254,1}.
Address Socket(int i) {
  return Address{127, 0, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1};
}

// Registers identity i; returns its agent number, or -1 when refused.
int Register(meterd::Ledger& ledger, int i, int64_t now) {
  std::string user = "user" + std::to_string(i) + "@Bench@Acme";
  meterd::Registration* r = ledger.Register(user + "#id", user, Socket(i), now);
  return r ? r->agent : -1;
}

void Registrations() {
  Scratch s;
  const int64_t now = 1000;
  const int total = 65534;
  double firstThousand = 0, lastThousand = 0;
  // Registrations go in batches of 256 inside one store transaction. Only the Register calls are
  // timed; the commit is left out.
  for (int i = 0; i < total; i += 256) {
    s.store->Begin();
    auto start = Clock::now();
    for (int k = i; k < std::min(total, i + 256); ++k) Register(*s.ledger, k, now);
    double took = Seconds(start);
    s.store->Commit();
    if (i < 1024) firstThousand += took;
    // Batches starting at 64512, 64768, 65024 and 65280 pass this test, because 65534 - 1024 =
    // 64510.
    if (i >= total - 1024) lastThousand += took;
  }
  s.store->Begin();
  auto start = Clock::now();
  // Index 65534 is the 65,535th identity, registered after the ledger already holds 65,534.
  int extra = Register(*s.ledger, total, now);
  double one = Seconds(start);
  s.store->Commit();
  std::printf("registrations: first 1024 %.1f us each, last 1024 %.1f us each; #65535: agent %d in %.2f ms\n",
              firstThousand / 1024 * 1e6, lastThousand / 1024 * 1e6, extra, one * 1e3);
}

void ReRegistrations() {
  Scratch s;
  const int64_t now = 1000;
  int zeros = 0, refused = 0;
  auto start = Clock::now();
  for (int i = 0; i < 70000; i += 256) {
    s.store->Begin();
    for (int k = i; k < std::min(70000, i + 256); ++k) {
      // Identity 7 is registered again every time, so any growth in cost or change in agent number
      // comes from repeats alone.
      int agent = Register(*s.ledger, 7, now);
      zeros += agent == 0;
      refused += agent < 0;
    }
    s.store->Commit();
  }
  std::printf("one identity registering 70,000 times: %.2f s, agent number 0 handed out %d times, refused %d\n",
              Seconds(start), zeros, refused);
}

void Expiry(int count) {
  Scratch s;
  int64_t now = 1000;
  std::vector<meterd::Notification> out;
  std::string error;
  s.store->Begin();
  s.ledger->AddApp("BENCHAPP", count, false, now, out, error);
  s.store->Commit();
  for (int i = 0; i < count; i += 256) {
    s.store->Begin();
    for (int k = i; k < std::min(count, i + 256); ++k) {
      std::string user = "user" + std::to_string(k) + "@Bench@Acme";
      meterd::Registration* r = s.ledger->Register(user + "#id", user, Socket(k), now);
      s.ledger->Request(*r, "BENCHAPP", now);
    }
    s.store->Commit();
  }
  // Moving now just past ExpiryLimit makes every registration stale at the same moment.
  now += s.ledger->ExpiryLimit() + 1;
  double total = 0, longest = 0;
  int slices = 0;
  // Expire runs once per loop until no registrations remain. Each run, commit included, is one
  // timed slice.
  while (!s.ledger->Registrations().empty()) {
    auto start = Clock::now();
    s.store->Begin();
    s.ledger->Expire(now, out);
    s.store->Commit();
    double took = Seconds(start);
    total += took;
    longest = std::max(longest, took);
    ++slices;
  }
  std::printf("expiring %5d registrations with a seat each: %.3f s in %d slice(s), longest %.3f s\n", count, total,
              slices, longest);
}

}  // namespace

int main() {
  Registrations();
  ReRegistrations();
  for (int n : {5000, 10000, 20000, 40000}) Expiry(n);
}
