// Checks that the module's hash index spreads hashes that agree in their low
// bits, or in their high bits, as well as random ones: finding every entry
// costs about one probe each, not a walk along one long run.  And that its
// table has the size it should after each entry added.  Run by
// tests/test_hash_tables.py; prints one line on the measure itself (a run of
// equal hashes), one per family of hashes and one on the table sizes, and
// exits non-zero when the measure is off, any family is crowded or any size
// is wrong.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../src/hash_index.h"

namespace {

struct Family {
  std::string name;
  std::function<std::uint64_t(std::uint64_t)> hash;
};

}  // namespace

int main() {
  constexpr std::uint64_t n = 20'000;
  std::mt19937_64 random(12345);
  const std::uint64_t fixed = random();
  const std::vector<Family> families = {
      {"random", [&](std::uint64_t) { return random(); }},
      {"counting (equal high bits)", [](std::uint64_t i) { return i; }},
      {"equal low 16 bits", [&](std::uint64_t) { return (random() << 16) | (fixed & 0xffff); }},
      {"equal low 32 bits", [&](std::uint64_t) { return (random() << 32) | (fixed & 0xffffffff); }},
      {"multiples of 2^20", [](std::uint64_t i) { return i << 20; }},
      {"equal high 40 bits", [&](std::uint64_t) { return (fixed << 24) ^ (random() >> 40); }},
  };
  // The measure itself: equal hashes lie in one run from their common home
  // slot, the k-th added k slots past it.
  constexpr std::uint64_t equal = 1000;
  kesp::HashIndex run;
  for (std::uint64_t i = 0; i < equal; ++i) run.add(fixed);
  const bool measured = run.total_displacement() == equal * (equal - 1) / 2;
  std::printf("%llu equal hashes: %zu slots past home: %s\n",
              static_cast<unsigned long long>(equal), run.total_displacement(),
              measured ? "as expected" : "WRONG");
  int crowded = !measured;
  for (const Family& family : families) {
    kesp::HashIndex index;
    for (std::uint64_t i = 0; i < n; ++i) index.add(family.hash(i));
    const double per_entry = double(index.total_displacement()) / double(n);
    // A table at most half full with linear probing: about half a slot past
    // home per entry for random hashes.  A run of colliding hashes costs
    // thousands.
    const bool ok = per_entry < 2.0;
    crowded += !ok;
    std::printf("%-28s %8.3f slots past home per entry: %s\n", family.name.c_str(), per_entry,
                ok ? "spread" : "CROWDED");
  }
  // After k entries the table is the smallest power of two of at least 16
  // slots that is at most half full.  A size one bit off in either direction
  // gives the same answers: one bit larger costs memory, one bit smaller
  // longer probe runs.
  int wrong_sizes = 0;
  kesp::HashIndex index;
  std::size_t expected = kesp::HashIndex::inline_slots;
  for (std::uint64_t k = 0; k <= n; ++k) {
    if (k > 0) index.add(random());
    while (2 * k > expected) expected *= 2;
    if (index.slot_count() != expected && wrong_sizes++ == 0)
      std::printf("after %llu entries: %zu slots, not %zu\n", static_cast<unsigned long long>(k),
                  index.slot_count(), expected);
  }
  std::printf("table size after 0 to %llu entries: %s\n", static_cast<unsigned long long>(n),
              wrong_sizes == 0 ? "as expected" : "WRONG");
  return crowded == 0 && wrong_sizes == 0 ? 0 : 1;
}
