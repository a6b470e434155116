// Keyed dynamic array: names (ignoring case) to variant values, sorted or in
// insertion order, with slot-stable storage and configurable growth.
//
// The data module holds ten of these (uDM.h). Not on a live path, used by
// tests only: Capacity, InsertionOrder, AllocGrowthRate, NameAt, ValueAt.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "util/VelmError.h"

namespace velm {

class ESTDynArrayError : public EVelmError {
 public:
  using EVelmError::EVelmError;
};

struct VarUnassigned {
  bool operator==(const VarUnassigned&) const = default;
};
struct VarNull {
  bool operator==(const VarNull&) const = default;
};
using Variant = std::variant<VarUnassigned, VarNull, std::string, int64_t, double, bool>;
std::string VariantToText(const Variant& v);

enum class VarType { kVariant, kString, kInteger, kDouble, kBoolean };

class STDynArray {
 public:
  STDynArray(VarType value_type, bool insertion_order);
  ~STDynArray();

  void Clear();
  bool Find(const std::string& name, int& position) const;  // position is 1-based
  void Put(const std::string& name, const Variant& value);
  Variant Get(const std::string& name) const;  // empty text when absent or Null
  std::string NameAt(int index) const;         // 0-based
  Variant ValueAt(int index) const;
  int Count() const { return count_; }
  int Capacity() const { return capacity_; }
  void Grow(int n);
  void SetAllocGrowthRate(float factor);
  float AllocGrowthRate() const { return growth_rate_; }
  bool InsertionOrder() const { return insertion_order_; }

 private:
  VarType value_type_;
  bool insertion_order_;
  int count_ = 0;
  int capacity_ = 0;
  float growth_rate_ = 2.0f;
  std::vector<std::string> names_;  // by slot (index 0 = slot 1)
  std::vector<Variant> values_;
  std::vector<int> order_;  // order_[p-1] = slot (1-based)
  std::vector<int> slot_use_;
};

}  // namespace velm
