/*
 * Exercises STDynArray, which maps names to Variant values and keeps the names either sorted
 * without regard to case or in insertion order. The tests cover lookup with the insert position,
 * replacement that ignores case, growth by a rate, typed-assignment errors, index range checks,
 * Clear, and VariantToText. Names collects NameAt over Count so the order can be compared.
 */
#include "util/STDynAry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace velm {
namespace {

using test::MessageOf;

std::vector<std::string> Names(const STDynArray& a) {
  std::vector<std::string> names;
  for (int i = 0; i < a.Count(); ++i) names.push_back(a.NameAt(i));
  return names;
}

TEST(STDynArray, SortedAndInsertionOrder) {
  STDynArray sorted(VarType::kVariant, false);
  STDynArray inserted(VarType::kVariant, true);
  for (STDynArray* a : {&sorted, &inserted}) {
    a->Put("b", int64_t{1});
    a->Put("A", int64_t{2});
    a->Put("c", int64_t{3});
  }
  EXPECT_EQ(Names(sorted), (std::vector<std::string>{"A", "b", "c"}));
  EXPECT_EQ(Names(inserted), (std::vector<std::string>{"b", "A", "c"}));
  EXPECT_EQ(sorted.ValueAt(0), Variant(int64_t{2}));
  EXPECT_EQ(inserted.ValueAt(0), Variant(int64_t{1}));

  int pos = 0;
  // Find ignores case and its positions count from 1: "B" is found at 2, after "A" at 1.
  EXPECT_TRUE(sorted.Find("B", pos));
  EXPECT_EQ(pos, 2);
  EXPECT_FALSE(sorted.Find("bb", pos));
  // "bb" would follow "b" in the sorted array, at 3. In the insertion-order array the position is
  // Count plus 1, i.e. 4.
  EXPECT_EQ(pos, 3);  // where it would go
  EXPECT_FALSE(inserted.Find("bb", pos));
  EXPECT_EQ(pos, 4);
}

TEST(STDynArray, ManyNamesStaySortedAndFindable) {
  STDynArray a(VarType::kVariant, false);
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    // 37 and 200 share no factor, so k takes each of 0 to 199 exactly once.
    const int k = (i * 37) % 200;  // scrambled insertion order
    a.Put("Key" + std::to_string(1000 + k), int64_t{k});
  }
  for (int k = 0; k < 200; ++k) expected.push_back("Key" + std::to_string(1000 + k));
  // All the names have the same length, so the sorted order is also the numeric order.
  EXPECT_EQ(Names(a), expected);
  for (int k = 0; k < 200; ++k)
    EXPECT_EQ(a.Get("KEY" + std::to_string(1000 + k)), Variant(int64_t{k}));
}

TEST(STDynArray, ReplaceKeepsOneEntryWithNewCase) {
  for (bool insertion : {false, true}) {
    STDynArray a(VarType::kVariant, insertion);
    a.Put("site", std::string("Y"));
    a.Put("other", std::string("Z"));
    // Replacing keeps a single entry, the new value and the case of the new name.
    a.Put("Site", std::string("X"));
    EXPECT_EQ(a.Count(), 2);
    EXPECT_EQ(a.Get("SITE"), Variant(std::string("X")));
    const std::vector<std::string> names = Names(a);
    EXPECT_NE(std::find(names.begin(), names.end(), "Site"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "site"), names.end());
  }
}

TEST(STDynArray, GetOfMissingOrNullIsEmptyText) {
  STDynArray a(VarType::kVariant, false);
  a.Put("n", VarNull{});
  // Get turns a missing name or a null value into empty text, while ValueAt returns the stored
  // null.
  EXPECT_EQ(a.Get("missing"), Variant(std::string()));
  EXPECT_EQ(a.Get("n"), Variant(std::string()));
  EXPECT_EQ(a.ValueAt(0), Variant(VarNull{}));
}

TEST(STDynArray, GrowthByRate) {
  struct Case {
    float rate;
    int capacity_after_eleventh;
  };
  // 10 x 2.25 = 22.5 goes to the even 22, 10 x 2.75 = 27.5 to 28.
  const Case cases[] = {{5.0f, 50}, {1.0f, 11}, {2.0f, 20}, {2.25f, 22}, {2.75f, 28}, {1.05f, 11}};
  for (const Case& c : cases) {
    STDynArray a(VarType::kVariant, false);
    a.SetAllocGrowthRate(c.rate);
    for (int i = 0; i < 10; ++i) a.Put("k" + std::to_string(i), int64_t{i});
    EXPECT_EQ(a.Capacity(), 10);
    a.Put("k10", int64_t{10});
    EXPECT_EQ(a.Capacity(), c.capacity_after_eleventh) << c.rate;
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(a.Get("k" + std::to_string(i)), Variant(int64_t{i}));
  }
}

TEST(STDynArray, ErrorsLeaveTheArrayUnchanged) {
  STDynArray a(VarType::kInteger, false);
  a.Put("one", int64_t{1});
  // An integer array converts "2" but rejects other text and null. The message ends with the
  // value's text, which is empty for null.
  EXPECT_EQ(MessageOf<ESTDynArrayError>([&] { a.Put("two", std::string("not a number")); }),
            "Invalid STDynArray assignment: not a number");
  EXPECT_EQ(MessageOf<ESTDynArrayError>([&] { a.Put("one", VarNull{}); }),
            "Invalid STDynArray assignment: ");
  // The failed Puts left the count, the names and the values as they were.
  EXPECT_EQ(a.Count(), 1);
  EXPECT_EQ(a.Get("one"), Variant(int64_t{1}));
  EXPECT_EQ(Names(a), std::vector<std::string>{"one"});
  a.Put("two", std::string("2"));
  EXPECT_EQ(a.Get("two"), Variant(int64_t{2}));

  EXPECT_EQ(MessageOf<ESTDynArrayError>([&] { a.NameAt(a.Count()); }), "Index is out of range");
  EXPECT_EQ(MessageOf<ESTDynArrayError>([&] { a.NameAt(-1); }), "Index is out of range");
  // Valid indices run from 0 to Count-1, so 2 is out of range with two entries.
  EXPECT_EQ(MessageOf<ESTDynArrayError>([&] { a.ValueAt(2); }), "Index is out of range");
  for (float bad : {0.5f, 11.0f, 0.99f}) {
    EXPECT_EQ(MessageOf<ESTDynArrayError>([&] { a.SetAllocGrowthRate(bad); }),
              "AllocGrowthRate must be between 1 and 10");
  }
  // Each rejected rate left the default of 2.0, and both limits, 1 and 10, are accepted.
  EXPECT_EQ(a.AllocGrowthRate(), 2.0f);
  a.SetAllocGrowthRate(1.0f);
  a.SetAllocGrowthRate(10.0f);
  EXPECT_EQ(a.AllocGrowthRate(), 10.0f);
}

TEST(STDynArray, ClearReturnsToTenSlots) {
  STDynArray a(VarType::kVariant, false);
  a.Grow(25);
  a.SetAllocGrowthRate(5.0f);
  EXPECT_EQ(a.Capacity(), 25);
  // Grow never shrinks the capacity.
  a.Grow(12);
  EXPECT_EQ(a.Capacity(), 25);
  for (int i = 0; i < 30; ++i) a.Put("n" + std::to_string(i), int64_t{i});
  a.Clear();
  EXPECT_EQ(a.Count(), 0);
  // Clear returns to 10 slots but keeps the growth rate.
  EXPECT_EQ(a.Capacity(), 10);
  EXPECT_EQ(a.AllocGrowthRate(), 5.0f);
  EXPECT_EQ(a.Get("n1"), Variant(std::string()));
  a.Put("again", true);
  EXPECT_EQ(Names(a), std::vector<std::string>{"again"});
}

TEST(VariantToText, EveryKind) {
  EXPECT_EQ(VariantToText(VarUnassigned{}), "");
  EXPECT_EQ(VariantToText(VarNull{}), "");
  EXPECT_EQ(VariantToText(std::string("x")), "x");
  EXPECT_EQ(VariantToText(int64_t{-12}), "-12");
  EXPECT_EQ(VariantToText(2.5), "2.5");
  EXPECT_EQ(VariantToText(true), "True");
}

}  // namespace
}  // namespace velm
