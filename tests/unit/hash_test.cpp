// Hash tables: hashing, sizing and growth, the five kinds, block edits that
// keep a hash! table in step with its block, pointer records, ownership and
// its weak sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "datatypes/word.hpp"
#include "datatypes/map.hpp"
#include "datatypes/object.hpp"
#include "datatypes/context.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/ownership.hpp"
#include "runtime/actions.hpp"
#include "runtime/casefold.hpp"
#include "runtime/collector.hpp"
#include "runtime/hash.hpp"
#include "runtime/memory.hpp"
#include "runtime/roots.hpp"
#include "runtime/stack.hpp"
#include "tests/unit/test_support.hpp"

namespace hash_test {

using namespace qel;
using namespace qel::test;

namespace {

// Comparison handlers for the key types used here whose datatype modules do
// not register one yet: integers by value, strings by code point, folded
// except under the strict operators.
i32 int_compare(Cell* a, Cell* b, i32) {
  if (type_of(b) != TYPE_INTEGER) return COMPARE_INCOMPARABLE;
  // Compared rather than subtracted, because the difference of two i32 values can overflow.
  return int_of(a) < int_of(b) ? -1 : int_of(a) > int_of(b) ? 1 : 0;
}
i32 string_compare(Cell* a, Cell* b, i32 op) {
  if (type_of(b) != TYPE_STRING) return COMPARE_INCOMPARABLE;
  std::u32string x, y;
  for (char c : string::to_utf8(a)) x += char32_t(u8(c));
  for (char c : string::to_utf8(b)) y += char32_t(u8(c));
  // The two strict operators keep case: "abc" and "ABC" are equal under COMP_EQUAL but differ
  // under COMP_STRICT_EQUAL, which is what lets a map hold both as separate keys.
  if (op != COMP_STRICT_EQUAL && op != COMP_CASE_SORT) {
    for (auto& c : x) c = casefold::upper(c);
    for (auto& c : y) c = casefold::upper(c);
  }
  return x < y ? -1 : x > y ? 1 : 0;
}

// Two blocks are equal when they are the same node at the same index; their contents are not
// looked at. The result is 0 or 1, which serves equality but gives no order.
i32 block_compare(Cell* a, Cell* b, i32) {
  if (type_of(b) != TYPE_BLOCK) return COMPARE_INCOMPARABLE;
  return series_node(a) == series_node(b) && series_index(a) == series_index(b) ? 0 : 1;
}

// Fills empty compare entries of the action table for as long as the object lives. A handler that
// is already registered stays in place.
struct CompareHandlers {
  struct Saved { Type type; ActionFn fn; };
  std::vector<Saved> saved;
  void provide(Type t, ActionFn fn) {
    // The old entry is saved even when it is not replaced, so that the destructor can write every
    // entry back without asking which ones changed.
    saved.push_back({t, types::table[t][ACT_compare]});
    if (!types::table[t][ACT_compare]) types::table[t][ACT_compare] = fn;
  }
  CompareHandlers() {
    provide(TYPE_INTEGER, reinterpret_cast<ActionFn>(int_compare));
    provide(TYPE_STRING, reinterpret_cast<ActionFn>(string_compare));
    provide(TYPE_BLOCK, reinterpret_cast<ActionFn>(block_compare));
  }
  ~CompareHandlers() {
    for (const Saved& s : saved) types::table[s.type][ACT_compare] = s.fn;
  }
};

// The cell is copied out before the pop, as the stack slot may be reused afterwards. The result is
// a plain Cell and roots nothing: store it in a rooted cell or a reachable block if the string
// must outlive a collection.
Cell string_cell(const char* text) {
  Cell* c = stack::push();
  string::make_at(c, 16, 1);
  string::append_ascii(c, text);
  Cell copy = *c;
  stack::pop(1);
  return copy;
}

// A hash! value (block and table) held by a rooted cell.
struct HashValue {
  roots::LocalCell cell;
  // The cells are filled before hash::make runs, because building the table also indexes what the
  // block already holds. The extra cell of room means that an empty list still allocates a block
  // of one cell.
  HashValue(const std::vector<i32>& values, u32 size, u32 kind = hash::KIND_BLOCK) {
    cell->header = TYPE_HASH;
    set_series_node(cell.get(), mem::alloc_cells(u32(values.size()) + 1));
    for (i32 v : values) make_integer(mem::alloc_tail_cell(series_node(cell.get())), v);
    set_series_extra(cell.get(), hash::make(size, series_node(cell.get()), kind, 0));
  }
  u32 block() const { return series_node(&cell.cell); }
  u32 table() const { return series_extra(&cell.cell); }
  // The address is worked out afresh from the node on each call, since growth or a collection can
  // move the buffer. Don't keep the pointer across an allocation.
  Cell* at(u32 i) { return mem::buffer_of(block())->cells() + i; }
  u32 length() { return mem::buffer_of(block())->used() / 16; }
  // Turns the found cell into its offset from the block's head, or -1 when there is none. The
  // subtraction works because get returns a cell of the block itself, not a copy. By default the
  // search covers the whole block from the front.
  i32 find(i32 v, i32 head = 0, i32 skip = 1, bool last = false, bool reverse = false) {
    Cell k = integer_cell(v);
    Cell* c = hash::get(table(), &k, head, skip, COMP_EQUAL, last, reverse);
    return c ? i32(c - at(0)) : -1;
  }
};

}  // namespace

TEST(Hashing, MurmurAndTheFinaliser) {
  // Published MurmurHash3 x86_32 values.
  struct Case { const char* text; u32 seed; u32 hash; };
  for (Case c : {Case{"", 0, 0}, Case{"", 1, 0x514E28B7u}, Case{"", 0xFFFFFFFFu, 0x81F16F39u},
                 Case{"hello", 0, 0x248BFA47u}, Case{"Hello, world!", 1234, 0xFAF6CDB3u},
                 Case{"The quick brown fox jumps over the lazy dog", 0, 0x2E4FF723u}}) {
    EXPECT_EQ(hash::murmur3_32(c.text, u32(std::strlen(c.text)), c.seed), c.hash) << c.text;
  }
  // With no bytes and a length of zero, MurmurHash3 is just its finaliser applied to the seed, so
  // the seeds 0 and 1 of the empty text above must give the same results here.
  EXPECT_EQ(hash::hash_mix(0), 0u);
  EXPECT_EQ(hash::hash_mix(1), 0x514E28B7u) << "the finaliser alone, as for an empty text";
}

TEST(Hashing, CaseFoldsForTextAndWordsOnlyWhereItShould) {
  Cell abc = string_cell("abc"), ABC = string_cell("ABC"), abd = string_cell("abd");
  EXPECT_EQ(hash::string_hash(&abc, false), hash::string_hash(&ABC, false));
  EXPECT_NE(hash::string_hash(&abc, true), hash::string_hash(&ABC, true));
  EXPECT_NE(hash::string_hash(&abc, false), hash::string_hash(&abd, false));
  // A string from its index: "xabc" at index 1 hashes as "abc".
  Cell xabc = string_cell("xabc");
  set_series_index(&xabc, 1);
  EXPECT_EQ(hash::string_hash(&xabc, false), hash::string_hash(&abc, false));
  // Words hash by their canonical symbol: case variants collide.
  Cell foo{TYPE_WORD, 0, symbol::make("hash-foo"), 0};
  // A set-word against a plain word: the kind of word does not enter the hash either.
  Cell Foo{TYPE_SET_WORD, 0, symbol::make("Hash-Foo"), 0};
  EXPECT_EQ(hash::value_hash(&foo, false), hash::value_hash(&Foo, false));
  Cell u, n;
  make_unset(&u);
  make_none(&n);
  // Unset and none have no content to hash and get fixed values, 0xFFFFFFFE and 0xFFFFFFFF as u32.
  EXPECT_EQ(hash::value_hash(&u, false), u32(-2));
  EXPECT_EQ(hash::value_hash(&n, false), u32(-1));
}

TEST(Hashing, TextHashesTheSameInEveryWidthAndCaseBlindAcrossCase) {
  Guard guard;
  auto hash_of = [](const std::u32string& cps, u32 unit, bool case_sensitive) {
    roots::LocalCell s;
    make_text(s.get(), cps, unit);
    return hash::string_hash(s.get(), case_sensitive);
  };
  auto upper = [](std::u32string cps) {
    for (char32_t& c : cps) c = casefold::upper(c);
    return cps;
  };
  // Lengths around the groups of four; Latin-1 letters whose upper case is
  // wider than a byte (y with diaeresis, micro sign), characters beside the
  // ASCII letters ('@', '[', '`', '{'), code points of two and four bytes.
  const std::u32string texts[] = {U"", U"a", U"aB", U"aB@", U"aB@[", U"aB@[`", U"Qel-maps{}",
                                  U"caf\u00e9", U"\u00ffa\u00b5b\u00e9", U"Stra\u00dfe und Weg",
                                  U"x\u20acy", U"ab\U0001F600cdefg"};
  for (const std::u32string& t : texts) {
    char32_t widest = t.empty() ? 0 : *std::max_element(t.begin(), t.end());
    for (bool case_sensitive : {true, false}) {
      // Four bytes a character can hold any code point, so this width is the reference for the
      // narrower ones.
      u32 h4 = hash_of(t, 4, case_sensitive);
      for (u32 unit : {1u, 2u}) {
        // A unit of n bytes holds code points below 1 << (8 * n): 256 for one byte, 65536 for two.
        // The text with U+20AC is thus skipped at one byte, and the one with U+1F600 at both.
        if (widest >= (1u << (8 * unit))) continue;
        EXPECT_EQ(hash_of(t, unit, case_sensitive), h4)
            << "text " << utf8(t) << " unit " << unit << " case " << case_sensitive;
      }
      if (!case_sensitive) {
        // Always hashed at four bytes, because upper case may not fit the narrow width: U+00FF
        // becomes U+0178.
        EXPECT_EQ(hash_of(upper(t), 4, false), h4) << utf8(t);
      }
    }
    // A text that is its own upper case, such as the empty one, has the same hash on both sides
    // and must be left out.
    if (t != upper(t)) {
      EXPECT_NE(hash_of(t, 4, true), hash_of(upper(t), 4, true)) << utf8(t);
    }
  }
  // Every byte, in a full group of four and in a last short group, folds in
  // a text of one byte a character as it does in a wider one.
  for (u32 b = 0; b < 256; ++b) {
    for (std::u32string t : {std::u32string(U"xY_z"), std::u32string(U"xY_zwv")}) {
      // The texts have 4 and 6 characters, so the second ends in a short group of two. Positions 0
      // and 3 are the ends of the full group; the last is 3 again for the first text and 5, the
      // end of the short group, for the second.
      for (u32 at : {0u, 3u, u32(t.size()) - 1}) {
        std::u32string u = t;
        u[at] = char32_t(b);
        for (bool case_sensitive : {true, false})
          ASSERT_EQ(hash_of(u, 1, case_sensitive), hash_of(u, 2, case_sensitive)) << "byte " << b << " at " << at;
      }
    }
  }
}

TEST(HashTable, SizingOfNewTables) {
  struct Case { u32 size; u32 kind; u32 buckets; u32 bound; };
  // The bounds are 77 percent of the buckets, rounded down, and the buckets are the smallest power
  // of two, from 8 up, whose bound holds the size. Six keys fit in 8 buckets, seven need 16; 100
  // is over 98, the bound of 128, and so gets 256. A symbol table of 4000 is the exception: 8192
  // buckets would hold it, as they do for the map, but it gets 16384.
  for (Case c : {Case{0, hash::KIND_BLOCK, 8, 6}, Case{4, hash::KIND_MAP, 8, 6},
                 Case{6, hash::KIND_MAP, 8, 6}, Case{7, hash::KIND_MAP, 16, 12},
                 Case{100, hash::KIND_POINTER, 256, 197}, Case{3999, hash::KIND_SYMBOL, 8192, 6307},
                 Case{4000, hash::KIND_SYMBOL, 16384, 12615}, Case{4000, hash::KIND_MAP, 8192, 6307}}) {
    // Without a block there is nothing to index, so the key count starts at 0 whatever size is
    // asked for.
    u32 t = hash::make(c.size, 0, c.kind, 0);
    hash::Record* r = hash::record(t);
    EXPECT_EQ(r->n_buckets, c.buckets) << c.size << " kind " << c.kind;
    EXPECT_EQ(r->upper, c.bound) << c.size << " kind " << c.kind;
    EXPECT_EQ(r->size, 0u);
  }
  // At least, not exactly: this table is shared by the whole process, and the symbols made by
  // other tests may have grown it.
  EXPECT_EQ(hash::record(symbol::table)->n_buckets >= 16384, true) << "the start-up symbol table";
}

TEST(HashTable, GrowthKeepsEveryKeyFindable) {
  CompareHandlers handlers;
  Guard collecting;
  // kind 0 rebuilds from its block; kind 1 rebuilds from its block, four
  // times the size while it is small.
  HashValue h({}, 0);
  for (i32 v = 0; v < 300; ++v) {
    make_integer(mem::alloc_tail_cell(h.block()), v * 7);
    // The cell is appended first and its address taken afterwards, because appending can move the
    // block. put_key records the position of this very cell, so it must be given the cell in the
    // block and not a copy.
    hash::put_key(h.table(), h.at(h.length() - 1));
  }
  hash::Record* r = hash::record(h.table());
  EXPECT_EQ(r->size, 300u);
  EXPECT_LT(r->n_occupied, r->upper);
  // 300 keys need 512 buckets at the least: 256 have a bound of 197, 512 one of 394.
  EXPECT_GE(r->n_buckets, 512u);
  // The key v * 7 was appended as cell v, so that is the position to expect. 1 is no multiple of 7
  // and must be missing.
  for (i32 v = 0; v < 300; ++v) ASSERT_EQ(h.find(v * 7), v) << v;
  EXPECT_EQ(h.find(1), -1);

  HashValue m({}, 4, hash::KIND_MAP);
  for (i32 v = 0; v < 200; ++v) {
    make_integer(mem::alloc_tail_cell(m.block()), v);
    make_integer(mem::alloc_tail_cell(m.block()), -v);
    // A map's block holds key and value in turn, so the key is the second cell from the end. The
    // value is already in place when the key is put, which leaves a whole pair for a rebuild to
    // read.
    hash::put_key(m.table(), m.at(m.length() - 2));
  }
  EXPECT_EQ(hash::record(m.table())->size, 200u);
  // The bounds of 8, 32 and 128 buckets are 6, 24 and 98, all passed on the way to 200 keys; 512
  // buckets allow 394.
  EXPECT_EQ(hash::record(m.table())->n_buckets, 512u) << "grown fourfold at each bound: 8, 32, 128, 512";
  for (i32 v = 0; v < 200; ++v) {
    Cell k = integer_cell(v);
    Cell* found = hash::get(m.table(), &k, 0, 1, COMP_STRICT_EQUAL, false, false);
    ASSERT_NE(found, nullptr);
    // get returns the cell of the key; its value is the next cell in the block.
    EXPECT_EQ(int_of(found + 1), -v);
  }
}

// A map! has a table only past SMALL_MAP_KEYS keys; a rebuild that cuts
// removed keys down to that few, or a clear, drops it again.
TEST(HashTable, MapsHaveBucketsOnlyPastTheirSmallSize) {
  CompareHandlers handlers;
  Guard collecting;
  roots::LocalCell m;
  map::make_at(m.get(), 0, 0);
  auto put = [&](i32 k) {
    Cell key = integer_cell(k);
    map::set(m.get(), &key, &key, false);
  };
  auto remove = [&](i32 k) {
    Cell key = integer_cell(k);
    // find_value returns the value's cell, while map_remove wants the key's, one cell earlier. The
    // key must be present, since a null result would be stepped back from as well.
    hash::map_remove(map::block_of(m.get()), map::find_value(m.get(), &key, map::MODE_CASE) - 1);
  };
  // A table node of 0 marks a map without buckets.
  auto small = [&] { return map::table_of(m.get()) == 0; };
  auto buckets = [&] { return hash::record(map::table_of(m.get()))->n_buckets; };
  for (i32 k = 1; k <= i32(hash::SMALL_MAP_KEYS); ++k) put(k);
  EXPECT_TRUE(small());
  // The first key past the limit, as the numbers in this test rest on SMALL_MAP_KEYS being 8. Nine
  // keys are over 6, the bound of 8 buckets, so the table starts with 16.
  put(9);
  EXPECT_FALSE(small());
  EXPECT_EQ(buckets(), 16u);
  // Removed keys stay in the table until it is rebuilt at its bound of 12
  // used buckets: the fourth new key meets it, and the seven keys then left
  // make the map small.
  for (i32 k = 1; k <= 6; ++k) remove(k);
  // The removals freed no buckets, so these three keys take the used count from 9 to 12, the
  // bound, although just six keys are live.
  for (i32 k = 10; k <= 12; ++k) put(k);
  EXPECT_FALSE(small());
  put(13);
  EXPECT_TRUE(small());
  EXPECT_EQ(map::key_count(m.get()), 7u);
  EXPECT_EQ(molded(reflect(m.get(), "words")), "[7 8 9 10 11 12 13]");
  // Key 14 makes eight keys, still small; key 15 makes nine and brings the table back.
  for (i32 k = 14; k <= 20; ++k) put(k);
  EXPECT_FALSE(small());
  EXPECT_EQ(map::key_count(m.get()), 14u);
  for (i32 k = 7; k <= 20; ++k) {
    Cell key = integer_cell(k);
    ASSERT_NE(map::find_value(m.get(), &key, map::MODE_EQUAL), nullptr) << k;
  }
  hash::map_clear(map::block_of(m.get()));
  EXPECT_TRUE(small());
  EXPECT_EQ(map::key_count(m.get()), 0u);
  // After the clear the map has neither keys nor buckets, and a put must still work from there.
  put(5);
  EXPECT_EQ(map::key_count(m.get()), 1u);
}

TEST(HashTable, ContextTablesGrowSixteenfold) {
  u32 ctx = context::make(4, false, false, 0, context::KIND_OBJECT);
  roots::NodeRoot hold(&ctx);
  u32 t = context::table_of(ctx);
  EXPECT_EQ(hash::record(t)->n_buckets, 8u);
  // Six words fill the eight buckets to their bound and the seventh sets off the growth. Asking
  // for 144 gives 256 buckets, because 128 have a bound of 98.
  for (int i = 0; i < 7; ++i) {
    std::string name = "grow-" + std::to_string(i);
    Cell w{TYPE_WORD, 0, symbol::make(name.c_str()), u32(-1)};
    // The result is the word's position in the context, counted in order of adding.
    EXPECT_EQ(context::bind_or_add(ctx, &w), i);
  }
  // The seventh word found the table at its bound of 6: 16 * (8 + 1) asks for 256.
  EXPECT_EQ(hash::record(context::table_of(ctx))->n_buckets, 256u);
  for (int i = 0; i < 7; ++i) {
    std::string name = "GROW-" + std::to_string(i);
    // The capitals must lead to the same positions, which also shows that the growth kept each
    // word's index.
    EXPECT_EQ(context::find_word(ctx, symbol::make(name.c_str()), true), i);
  }
}

TEST(HashTable, RepeatedKeysShareABucketAndTheSkipGrid) {
  CompareHandlers handlers;
  //              0  1  2  3  4  5  6  7
  HashValue h({5, 1, 5, 2, 5, 5, 3, 5}, 8);
  EXPECT_EQ(hash::record(h.table())->size, 4u) << "distinct keys";
  struct Case { i32 head, skip; bool last, reverse; i32 expect; };
  // 5 sits at 0, 2, 4, 5 and 7, and a position counts when it is a whole number of skips from
  // head. Head 1 with skip 2 leaves 1, 3, 5 and 7, so the first match is 5 and the last 7. Reverse
  // runs down from just before head: head 8 with skip 2 tries 6, then 4. With last, head merely
  // fixes the grid and does not limit the search: head 6 with skip 2 gives 4.
  for (Case c : {Case{0, 1, false, false, 0}, Case{1, 1, false, false, 2},
                 Case{0, 1, true, false, 7}, Case{0, 2, false, false, 0},
                 Case{1, 2, false, false, 5}, Case{1, 2, true, false, 7},
                 Case{3, 2, false, false, 5}, Case{6, 2, false, false, -1},
                 Case{6, 1, false, true, 5}, Case{7, 2, false, true, 5},
                 Case{8, 2, false, true, 4}, Case{6, 2, true, false, 4},
                 Case{0, 1, false, true, -1}}) {
    EXPECT_EQ(h.find(5, c.head, c.skip, c.last, c.reverse), c.expect)
        << "head " << c.head << " skip " << c.skip << " last " << c.last << " reverse " << c.reverse;
  }
}

TEST(HashTable, MapKeysArePutOnceAndLookedUpByCase) {
  CompareHandlers handlers;
  roots::LocalCell map;
  map->header = TYPE_MAP;
  set_series_node(map.get(), mem::alloc_cells(8));
  // A repeated key keeps its first pair with the later value.
  for (i32 v : {1, 10, 2, 20, 1, 30, 3, 40}) make_integer(mem::alloc_tail_cell(series_node(map.get())), v);
  set_series_extra(map.get(), hash::make(4, series_node(map.get()), hash::KIND_MAP, 0));
  mem::Buffer* b = mem::buffer_of(series_node(map.get()));
  // Building the table cuts the repeated pair out of the block itself: the 30 replaces the 10 in
  // the first pair, the second pair of key 1 goes, and eight cells become six.
  ASSERT_EQ(b->used() / 16, 6u);
  std::vector<i32> cells;
  for (u32 i = 0; i < 6; ++i) cells.push_back(int_of(b->cells() + i));
  EXPECT_EQ(cells, (std::vector<i32>{1, 30, 2, 20, 3, 40}));
  EXPECT_EQ(hash::record(series_extra(map.get()))->size, 3u);

  // Deleting an entry zeroes its value header and lowers the count; the key stays.
  Cell two = integer_cell(2);
  hash::delete_at(series_extra(map.get()), hash::get(series_extra(map.get()), &two, 0, 1, COMP_STRICT_EQUAL, false, false));
  EXPECT_EQ(hash::record(series_extra(map.get()))->size, 2u);
  // Key 2 sits in cell 2, after the pair in cells 0 and 1, so its value is cell 3.
  EXPECT_EQ(mem::buffer_of(series_node(map.get()))->cells()[3].header, 0u);

  // Strings: case folds in the hash, the operator decides.
  roots::LocalCell smap;
  smap->header = TYPE_MAP;
  set_series_node(smap.get(), mem::alloc_cells(4));
  *mem::alloc_tail_cell(series_node(smap.get())) = string_cell("abc");
  make_integer(mem::alloc_tail_cell(series_node(smap.get())), 1);
  set_series_extra(smap.get(), hash::make(4, series_node(smap.get()), hash::KIND_MAP, 0));
  Cell upper = string_cell("ABC");
  EXPECT_NE(hash::get(series_extra(smap.get()), &upper, 0, 1, COMP_EQUAL, false, false), nullptr);
  EXPECT_EQ(hash::get(series_extra(smap.get()), &upper, 0, 1, COMP_STRICT_EQUAL, false, false), nullptr);
  // find_next walks every loosely equal key.
  *mem::alloc_tail_cell(series_node(smap.get())) = string_cell("ABC");
  make_integer(mem::alloc_tail_cell(series_node(smap.get())), 2);
  // Both spellings have the same hash, but a map put compares strictly, so this key is added
  // beside the first instead of replacing its value.
  hash::put_key(series_extra(smap.get()), mem::buffer_of(series_node(smap.get()))->cells() + 2);
  EXPECT_EQ(hash::record(series_extra(smap.get()))->size, 2u) << "strictly different keys";
  // find_next keeps its place in these three variables. A bucket of -1 starts the walk, and the
  // caller hands all three back unchanged until a null result ends it.
  i32 bucket = -1, first = 0, step = 0;
  int seen = 0;
  while (hash::find_next(series_extra(smap.get()), &upper, &bucket, &first, &step)) ++seen;
  EXPECT_EQ(seen, 2);
}

// A hash! block edited the way the series actions edit it, against a model
// of its cells: after every edit each key must be found at its first and
// last position and nowhere else.
TEST(HashTable, BlockEditsKeepTheTableInStep) {
  CompareHandlers handlers;
  Guard collecting;
  // The fixed seed makes a failing step repeat with the same edits. The sequence of mt19937 is set
  // by the standard, so it is the same with each library.
  std::mt19937 rng(20240611);
  // Gives 0 to n - 1, and 0 for an n of 0, where the remainder would divide by zero.
  auto pick = [&](u32 n) { return n ? u32(rng() % n) : 0u; };
  std::vector<i32> model;
  HashValue h({}, 4);
  // Copies the model over the block's cells without telling the table. The block must already be
  // at least as long as the model, so inserts grow it first and removals cut its tail afterwards.
  auto write_block = [&] {
    mem::Buffer* b = mem::buffer_of(h.block());
    for (u32 i = 0; i < model.size(); ++i) make_integer(b->cells() + i, model[i]);
  };
  auto grow_block = [&](u32 n) {
    for (u32 i = 0; i < n; ++i) mem::alloc_tail_cell(h.block());
  };
  for (int step = 0; step < 400; ++step) {
    u32 len = u32(model.size());
    int op = int(pick(6));
    std::string what;
    // A model of fewer than four cells is always added to, so the other edits have a position to
    // pick. Values run from 0 to 8, which makes repeated keys common.
    if (op <= 1 || len < 4) {  // insert k values at a position
      u32 pos = pick(len + 1), k = 1 + pick(4);
      std::vector<i32> vals;
      for (u32 i = 0; i < k; ++i) vals.push_back(i32(pick(9)));
      grow_block(k);
      model.insert(model.begin() + pos, vals.begin(), vals.end());
      write_block();
      // Shifts the recorded positions of the len - pos cells behind the gap up by k. This must
      // come before the new cells are put, or old and new keys would claim the same positions.
      // Inserting 2 at 3 in a block of 5 turns positions 3 and 4 into 5 and 6.
      ASSERT_EQ(hash::insert_range(h.table(), i32(k), pos, len - pos, true), 0);
      for (u32 p = pos; p < pos + k; ++p) {
        // A rebuild indexes the whole block, which already holds all the new cells, so the
        // remaining puts are not needed.
        if (hash::put_key(h.table(), h.at(p)) == hash::PUT_REBUILT) break;
      }
      what = "insert " + std::to_string(k) + " at " + std::to_string(pos);
    } else if (op == 2) {  // remove k values at a position
      u32 pos = pick(len), k = 1 + pick(std::min<u32>(3, len - pos));
      // A negative count closes a gap, and the position given is that of the first cell after it.
      // Removing 2 at 1 from a block of 5 passes -2, 3 and 2: cells 3 and 4 become 1 and 2. The
      // call comes while the removed keys are still in the block.
      ASSERT_EQ(hash::insert_range(h.table(), -i32(k), pos + k, len - pos - k, true), 0);
      model.erase(model.begin() + pos, model.begin() + pos + k);
      write_block();
      // The tail is counted in bytes, 16 to a cell.
      mem::buffer_of(h.block())->tail -= k * 16;
      what = "remove " + std::to_string(k) + " at " + std::to_string(pos);
    } else if (op == 3) {  // move a run within the block
      u32 from = pick(len), count = 1 + pick(std::min<u32>(3, len - from));
      std::vector<i32> run(model.begin() + from, model.begin() + from + count);
      model.erase(model.begin() + from, model.begin() + from + count);
      // The target is counted with the run already taken out. In a block of four, moving one cell
      // from 0 to 3 puts it at the end, and move_range takes the same number.
      u32 to = pick(u32(model.size()) + 1);
      model.insert(model.begin() + to, run.begin(), run.end());
      write_block();
      hash::move_range(h.table(), to, from, count);
      what = "move " + std::to_string(count) + " from " + std::to_string(from) + " to " +
             std::to_string(to);
    } else if (op == 4) {  // poke
      u32 pos = pick(len);
      model[pos] = i32(pick(9));
      write_block();
      // The cell is still recorded under its old value, so put_key has to take it out of that
      // key's positions as well as file it under the new one. The new value may also equal the
      // old.
      hash::put_key(h.table(), h.at(pos));
      what = "poke " + std::to_string(pos);
    } else {  // clear from a position
      u32 pos = pick(len);
      // Called before the tail is cut, while the keys to take out are still in their cells. A
      // position of 0 empties the block.
      hash::remove_range(h.table(), pos, len - pos);
      model.resize(pos);
      mem::buffer_of(h.block())->tail = mem::buffer_of(h.block())->head + pos * 16;
      what = "clear from " + std::to_string(pos);
    }
    ASSERT_EQ(h.length(), model.size());
    u32 distinct = 0;
    for (i32 v = 0; v < 9; ++v) {
      auto first = std::find(model.begin(), model.end(), v);
      auto last = std::find(model.rbegin(), model.rend(), v);
      i32 expect_first = first == model.end() ? -1 : i32(first - model.begin());
      // The distance from rend is a position counted from 1 at the front, hence the extra -1: a
      // last match in cell 2 has a distance of 3.
      i32 expect_last = last == model.rend() ? -1 : i32(model.rend() - last) - 1;
      distinct += expect_first >= 0;
      ASSERT_EQ(h.find(v), expect_first) << "value " << v << " after step " << step << ": " << what;
      ASSERT_EQ(h.find(v, 0, 1, true), expect_last) << "value " << v << " after " << what;
    }
    // The table counts keys, not cells, so its size drops just when the last copy of a value goes.
    ASSERT_EQ(hash::record(h.table())->size, distinct) << "after " << what;
  }
}

TEST(HashTable, BlockKeysStayFindableAcrossCollections) {
  CompareHandlers handlers;
  roots::LocalCell h;
  h->header = TYPE_HASH;
  set_series_node(h.get(), mem::alloc_cells(4));
  u32 inner = mem::alloc_cells(2);
  make_series(mem::alloc_tail_cell(series_node(h.get())), TYPE_BLOCK, inner);
  make_integer(mem::alloc_tail_cell(series_node(h.get())), 7);
  set_series_extra(h.get(), hash::make(4, series_node(h.get()), hash::KIND_BLOCK, 0));
  // Garbage in front of the table's series, so that compaction moves them.
  for (int i = 0; i < 50; ++i) mem::alloc_cells(64);
  gc::do_cycle();
  Cell key;
  // A new cell over the same node, which block_compare accepts as equal. The lookup also needs the
  // key's hash to be the same as before the cycle, so a hash taken from the buffer's address would
  // fail here.
  make_series(&key, TYPE_BLOCK, inner);
  Cell* found = hash::get(series_extra(h.get()), &key, 0, 1, COMP_EQUAL, false, false);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, mem::buffer_of(series_node(h.get()))->cells());
}

TEST(HashTable, CopiesAreIndependent) {
  CompareHandlers handlers;
  HashValue h({1, 2, 1}, 4);
  roots::LocalCell c;
  c->header = TYPE_HASH;
  set_series_node(c.get(), mem::copy_series_buffer(h.block()));
  // The block is copied first, because the table's copy is tied to the new block's node.
  set_series_extra(c.get(), hash::copy(h.table(), series_node(c.get())));
  // Editing the original's chain leaves the copy's alone.
  hash::remove_range(h.table(), 0, 1);
  // Position 0 left the table but no cell moved, so the other 1, in cell 2, is now the first.
  EXPECT_EQ(h.find(1), 2);
  Cell one = integer_cell(1);
  Cell* in_copy = hash::get(series_extra(c.get()), &one, 0, 1, COMP_EQUAL, false, false);
  ASSERT_NE(in_copy, nullptr);
  // Compared with the copy's own cells, so a table still pointing at the original block would
  // fail.
  EXPECT_EQ(in_copy, mem::buffer_of(series_node(c.get()))->cells());
}

TEST(HashTable, ClearedTablesFillAgain) {
  CompareHandlers handlers;
  HashValue h({4, 4, 5, 6}, 4);
  hash::clear(h.table());
  // clear empties the block along with the table, so the cells added next count from 0.
  EXPECT_EQ(h.length(), 0u);
  EXPECT_EQ(h.find(4), -1);
  // Refilled in another order than before, so a leftover position would show: 4 used to be at 0
  // and must now be found at 1.
  for (i32 v : {6, 4}) {
    make_integer(mem::alloc_tail_cell(h.block()), v);
    hash::put_key(h.table(), h.at(h.length() - 1));
  }
  EXPECT_EQ(hash::record(h.table())->size, 2u);
  EXPECT_EQ(h.find(6), 0);
  EXPECT_EQ(h.find(4), 1);
  EXPECT_EQ(h.find(5), -1);
}

TEST(PointerTable, PutGetDeleteAndRebuild) {
  Guard collecting;
  roots::LocalCell holder;  // the table, kept as a map! cell over it
  holder->header = TYPE_MAP;
  set_series_extra(holder.get(), hash::make(4, 0, hash::KIND_POINTER, 1));
  // The same node is used through all the rebuilds below, so growth must not give the table a new
  // one.
  u32 t = series_extra(holder.get());
  // put_ptr returns the value cell of the key for the caller to fill. It is filled at once, as a
  // later put may rebuild the table and move the records.
  for (u32 k = 1; k <= 100; ++k) make_integer(hash::put_ptr(t, k * 4096), i32(k));
  for (u32 k = 1; k <= 100; k += 2) {
    Cell* v = hash::delete_ptr(t, k * 4096);
    ASSERT_NE(v, nullptr);
    // The deleted record's value can still be read through the returned cell, here straight after
    // the call.
    EXPECT_EQ(int_of(v), i32(k));
  }
  EXPECT_EQ(hash::delete_ptr(t, 4096), nullptr) << "already deleted";
  EXPECT_EQ(hash::record(t)->size, 50u);
  // Filling on forces rebuilds that keep only the live records.
  for (u32 k = 101; k <= 300; ++k) make_integer(hash::put_ptr(t, k * 4096), i32(k));
  for (u32 k = 1; k <= 300; ++k) {
    Cell* v = hash::get_ptr(t, k * 4096);
    if (k <= 100 && k % 2) {
      EXPECT_EQ(v, nullptr) << k;
    } else {
      ASSERT_NE(v, nullptr) << k;
      EXPECT_EQ(int_of(v), i32(k));
    }
  }
  // The 50 even keys left from the first hundred and the 200 added since.
  EXPECT_EQ(hash::record(t)->size, 250u);
  // Putting an existing key resets its record.
  EXPECT_TRUE(is_unset(hash::put_ptr(t, 2 * 4096)));
  EXPECT_EQ(hash::record(t)->size, 250u);
  hash::clear(t);
  EXPECT_EQ(hash::get_ptr(t, 2 * 4096), nullptr);
  EXPECT_EQ(hash::record(t)->size, 0u);
}

// ---------------------------------------------------------------------------------
// Ownership

namespace {

// One call of the deep-change hook, kept as nodes, symbols and plain numbers. The cell pointers
// themselves are not stored, because they may not be valid after the call.
struct DeepEvent {
  u32 owner, word, target, action;
  Type new_type;
  i32 index, part;
};
std::vector<DeepEvent> g_events;

void record_deep_change(Cell* owner, Cell* word, Cell* target, Cell* action, Cell* new_value,
                        i32 index, i32 part) {
  // A change that brings no new value passes null, which is recorded as TYPE_NO_TYPE.
  g_events.push_back({object::context_of(owner), word::symbol_of(word), series_node(target), word::symbol_of(action),
                      new_value ? type_of(new_value) : TYPE_NO_TYPE, index, part});
}

// An object with change handlers over a fresh object context.
struct Owner {
  roots::LocalCell object;
  explicit Owner(bool handlers = true) { make_object_at(object.get(), 2, handlers); }
  u32 ctx() const { return object::context_of(&object.cell); }
};

// Stands in for the objects' deep-change handler for its scope, and puts
// the runtime's own back.
struct DeepHook {
  // This initialiser runs before the constructor's body, so it takes the old handler before the
  // body replaces it.
  decltype(ownership::on_deep_change) saved = ownership::on_deep_change;
  DeepHook() {
    g_events.clear();
    ownership::on_deep_change = record_deep_change;
  }
  ~DeepHook() { ownership::on_deep_change = saved; }
};


}  // namespace

TEST(Ownership, OwnedSeriesFireTheOwnersDeepChange) {
  DeepHook hook;
  Owner owner;
  roots::LocalCell outer;
  u32 inner = mem::alloc_cells(2);
  make_series(outer.get(), TYPE_BLOCK, mem::alloc_cells(2));
  make_series(mem::alloc_tail_cell(series_node(outer.get())), TYPE_BLOCK, inner);
  Cell field = unbound_word("items"), append = unbound_word("append"), value = integer_cell(5);
  // Binding the outer block also takes the block nested in it, and both go under the word items.
  ownership::bind_entry(outer.get(), owner.object.get(), &field);
  EXPECT_TRUE(context::record_of(owner.ctx())->header & ownership::OWNER_FLAG);

  Cell inner_cell;
  make_series(&inner_cell, TYPE_BLOCK, inner);
  struct Case { const Cell* target; i32 index, part; };
  // The nested block is no field of the object, so its event names the word the outer block was
  // bound under, while the target tells which of the two series changed.
  for (Case c : {Case{outer.get(), 0, 1}, Case{&inner_cell, 3, 2}}) {
    g_events.clear();
    EXPECT_TRUE(ownership::check(c.target, &append, &value, c.index, c.part));
    ASSERT_EQ(g_events.size(), 1u);
    const DeepEvent& e = g_events[0];
    EXPECT_EQ(e.owner, owner.ctx());
    EXPECT_EQ(e.word, word::symbol_of(&field));
    EXPECT_EQ(e.target, series_node(c.target));
    EXPECT_EQ(e.action, word::symbol_of(&append));
    EXPECT_EQ(e.new_type, TYPE_INTEGER);
    EXPECT_EQ(e.index, c.index);
    EXPECT_EQ(e.part, c.part);
  }
  ASSERT_NE(ownership::owner_of(inner), nullptr);
  EXPECT_EQ(object::context_of(ownership::owner_of(inner)), owner.ctx());

  // Unbinding walks the same way and silences both.
  ownership::unbind(outer.get());
  g_events.clear();
  EXPECT_FALSE(ownership::check(outer.get(), &append, nullptr, 0, 1));
  EXPECT_FALSE(ownership::check(&inner_cell, &append, nullptr, 0, 1));
  EXPECT_TRUE(g_events.empty());
  // The flag on the series has to go along with the owner's entry.
  EXPECT_FALSE(mem::buffer_of(inner)->flags & mem::SERIES_OWNED);
}

TEST(Ownership, NoHandlersNoEventAndCyclesEnd) {
  DeepHook hook;
  Owner quiet(false);
  roots::LocalCell block;
  make_series(block.get(), TYPE_BLOCK, mem::alloc_cells(2));
  *mem::alloc_tail_cell(series_node(block.get())) = block.cell;  // the block holds itself
  Cell field = unbound_word("items"), change = unbound_word("change");
  // The walk comes back to the block through its own first cell, so the first thing tested is that
  // this call returns.
  ownership::bind(block.get(), quiet.object.get(), &field);
  EXPECT_NE(ownership::owner_of(series_node(block.get())), nullptr);
  EXPECT_FALSE(ownership::check(block.get(), &change, nullptr, 0, 1))
      << "an owner without change handlers is not told";
  EXPECT_TRUE(g_events.empty());
  // A series already owned keeps its first owner.
  Owner other;
  Cell field2 = unbound_word("other");
  ownership::bind(block.get(), other.object.get(), &field2);
  EXPECT_EQ(object::context_of(ownership::owner_of(series_node(block.get()))), quiet.ctx());
  // Unbinding has to get round the same cycle.
  ownership::unbind(block.get());
}

TEST(Ownership, TheSweepForgetsDeadOwnersAndDeadSeries) {
  DeepHook hook;
  Cell field = unbound_word("items"), append = unbound_word("append");
  // Clears entries that earlier tests left dead in the shared table. Otherwise the cycle below
  // would drop those too and the count would not return to this one.
  gc::do_cycle();
  u32 before = hash::record(ownership::table)->size;
  roots::LocalCell kept;
  make_series(kept.get(), TYPE_BLOCK, mem::alloc_cells(2));
  Owner lasting;
  {
    Owner doomed;  // unreachable once this scope ends
    ownership::bind(kept.get(), doomed.object.get(), &field);
    Cell lost;  // never rooted: dies while its owner lives
    make_series(&lost, TYPE_STRING, mem::alloc_series_unit(8, 1));
    ownership::bind(&lost, lasting.object.get(), &field);
    // One entry for the kept block under the doomed owner and one for the lost string under the
    // lasting owner.
    EXPECT_EQ(hash::record(ownership::table)->size, before + 2);
  }
  gc::do_cycle();
  // The two entries go for opposite reasons: one has lost its owner, the other its series.
  EXPECT_EQ(hash::record(ownership::table)->size, before);
  EXPECT_EQ(ownership::owner_of(series_node(kept.get())), nullptr);
  EXPECT_FALSE(mem::buffer_of(series_node(kept.get()))->flags & mem::SERIES_OWNED)
      << "a series outliving its owner can be owned again";
  EXPECT_FALSE(ownership::check(kept.get(), &append, nullptr, 0, 1));
  Owner next;
  // A series that is owned keeps its first owner, so this bind takes effect just because the sweep
  // removed both the entry and the flag.
  ownership::bind(kept.get(), next.object.get(), &field);
  EXPECT_EQ(object::context_of(ownership::owner_of(series_node(kept.get()))), next.ctx());
}

}  // namespace hash_test
