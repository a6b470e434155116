/*
 * Stores named values in parallel vectors indexed by slot, plus a separate order list of slot
 * numbers, so a stored entry never moves while the order list stays sorted or in insertion order.
 * Find turns a name into a 1-based position in that order list, and Put uses the position both to
 * update an entry in place and to insert a new slot number. Put converts the value to the store's
 * element type before anything else, and the store grows only when no slot is free. Positions and
 * slots are 1-based, while NameAt and ValueAt take 0-based indexes.
 */
#include "util/STDynAry.h"

#include <cmath>
#include <cstdio>
#include <type_traits>

#include "util/Text.h"

namespace velm {

namespace {

// Both the constructor and Clear start the store with ten slots.
constexpr int kInitialCapacity = 10;

// Names compare ignoring ASCII case, byte by byte (texts carry no locale here,
// so the order is the same on every machine).
int CompareNames(const std::string& a, const std::string& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 'a' + 'A');
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 'a' + 'A');
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // When one name is a prefix of the other, the shorter one sorts first, so "ab" comes before
  // "ABC".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Nearest integer, halves to the even neighbour.
long long RoundHalfEven(double x) {
  const double floor = std::floor(x);
  const double diff = x - floor;
  long long r = static_cast<long long>(floor);
  // For example 2.5 gives 2, 3.5 gives 4 and 2.6 gives 3.
  if (diff > 0.5 || (diff == 0.5 && (r % 2 != 0))) ++r;
  return r;
}

// The value converted to the store's element type; false when it cannot be.
bool ConvertForStore(VarType type, const Variant& in, Variant& out) {
  // A kVariant store keeps any value as it is, Null and unassigned included.
  if (type == VarType::kVariant) {
    out = in;
    return true;
  }
  // Typed stores refuse Null, while an unassigned value becomes the type's empty value: "", 0, 0.0
  // or false.
  if (std::holds_alternative<VarNull>(in)) return false;
  const bool unassigned = std::holds_alternative<VarUnassigned>(in);
  switch (type) {
    case VarType::kString:
      out = unassigned ? std::string() : VariantToText(in);
      return true;
    case VarType::kInteger: {
      if (unassigned) {
        out = int64_t{0};
      } else if (const auto* i = std::get_if<int64_t>(&in)) {
        out = *i;
      } else if (const auto* b = std::get_if<bool>(&in)) {
        out = int64_t{*b ? 1 : 0};
      } else if (const auto* d = std::get_if<double>(&in)) {
        // Only finite whole doubles of at most 9.2e18 in size, which is below the int64 limit,
        // convert: 3.0 gives 3, while 3.5 and NaN are refused.
        if (!std::isfinite(*d) || std::trunc(*d) != *d || std::fabs(*d) > 9.2e18) return false;
        out = static_cast<int64_t>(*d);
      } else {
        long long v = 0;
        if (!TryStrToInt(std::get<std::string>(in), v)) return false;
        out = int64_t{v};
      }
      return true;
    }
    case VarType::kDouble: {
      if (unassigned) {
        out = 0.0;
      } else if (const auto* i = std::get_if<int64_t>(&in)) {
        out = static_cast<double>(*i);
      } else if (const auto* d = std::get_if<double>(&in)) {
        out = *d;
      } else if (const auto* b = std::get_if<bool>(&in)) {
        out = *b ? 1.0 : 0.0;
      } else {
        double v = 0;
        if (!TryStrToFloat(std::get<std::string>(in), v)) return false;
        out = v;
      }
      return true;
    }
    case VarType::kBoolean: {
      if (unassigned) {
        out = false;
      } else if (const auto* b = std::get_if<bool>(&in)) {
        out = *b;
      } else if (const auto* i = std::get_if<int64_t>(&in)) {
        out = *i != 0;
      } else if (const auto* d = std::get_if<double>(&in)) {
        out = *d != 0;
      } else {
        // Text converts to a boolean only as "True" or "False", ignoring case and surrounding
        // blanks, so "1" or "yes" is refused.
        const std::string s = Trim(std::get<std::string>(in));
        if (SameText(s, "True")) {
          out = true;
        } else if (SameText(s, "False")) {
          out = false;
        } else {
          return false;
        }
      }
      return true;
    }
    case VarType::kVariant:
      break;
  }
  return false;
}

}  // namespace

std::string VariantToText(const Variant& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, VarUnassigned> || std::is_same_v<T, VarNull>) {
          return "";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          char buffer[64];
          // %.15g keeps 15 significant digits, so 0.1 gives "0.1" and 1e20 gives "1e+20".
          std::snprintf(buffer, sizeof buffer, "%.15g", x);
          return buffer;
        } else {
          // Booleans become "True" or "False", the same words a kBoolean store accepts back from
          // text.
          return x ? "True" : "False";
        }
      },
      v);
}

STDynArray::STDynArray(VarType value_type, bool insertion_order)
    : value_type_(value_type), insertion_order_(insertion_order) {
  Grow(kInitialCapacity);
}

STDynArray::~STDynArray() = default;

void STDynArray::Clear() {
  // Shrinking to fit releases the memory that growth took; the growth rate is kept.
  names_.assign(kInitialCapacity, std::string());
  values_.assign(kInitialCapacity, Variant{});
  order_.assign(kInitialCapacity, 0);
  slot_use_.assign(kInitialCapacity, 0);
  names_.shrink_to_fit();
  values_.shrink_to_fit();
  order_.shrink_to_fit();
  slot_use_.shrink_to_fit();
  count_ = 0;
  capacity_ = kInitialCapacity;
}

bool STDynArray::Find(const std::string& name, int& position) const {
  if (insertion_order_) {
    // In insertion order the search is linear, and a missing name gets position count+1, so Put
    // appends it.
    for (int p = 1; p <= count_; ++p) {
      if (CompareNames(names_[order_[p - 1] - 1], name) == 0) {
        position = p;
        return true;
      }
    }
    position = count_ + 1;
    return false;
  }
  // In sorted order the search is binary, and for a missing name lo is where it belongs: "B" among
  // "A" and "C" gets position 2.
  int lo = 1;
  int hi = count_;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int c = CompareNames(names_[order_[mid - 1] - 1], name);
    if (c < 0) {
      lo = mid + 1;
    } else if (c == 0) {
      position = mid;
      return true;
    } else {
      hi = mid - 1;
    }
  }
  position = lo;
  return false;
}

void STDynArray::Put(const std::string& name, const Variant& value) {
  // Converted before anything changes, so a value the store refuses leaves
  // the array exactly as it was.
  Variant stored;
  if (!ConvertForStore(value_type_, value, stored)) {
    throw ESTDynArrayError("Invalid STDynArray assignment: " + VariantToText(value));
  }
  int p = 0;
  if (Find(name, p)) {
    // An existing name keeps its slot, but its stored name is overwritten, so the spelling used by
    // the latest Put wins.
    const int slot = order_[p - 1];
    names_[slot - 1] = name;
    values_[slot - 1] = std::move(stored);
    return;
  }
  int slot = 0;
  // Only Clear frees slots, so a free slot exists only while the capacity exceeds count.
  for (int s = 1; s <= capacity_; ++s) {
    if (slot_use_[s - 1] == 0) {
      slot = s;
      break;
    }
  }
  if (slot == 0) {
    // The new capacity is count times the rate, rounded half to even, and at least count+1. With
    // 10 entries, a rate of 2.0 gives 20 and a rate of 1.0 gives 11, while at 1.05 the 10.5 rounds
    // to 10 and so becomes 11.
    const long long grown = RoundHalfEven(static_cast<double>(count_) * growth_rate_);
    Grow(static_cast<int>(grown > count_ + 1 ? grown : count_ + 1));
    // The search starts at count+1 because, when no slot was free, the first count slots were all
    // in use.
    slot = count_ + 1;
    while (slot_use_[slot - 1] != 0) ++slot;
  }
  names_[slot - 1] = name;
  values_[slot - 1] = std::move(stored);
  slot_use_[slot - 1] = 1;
  // Shifts positions p to count one place to the right to open position p; the vector has room
  // because the capacity now exceeds count.
  for (int q = count_; q >= p; --q) order_[q] = order_[q - 1];
  order_[p - 1] = slot;
  ++count_;
}

Variant STDynArray::Get(const std::string& name) const {
  int p = 0;
  // A missing name reads as empty text, not as an unassigned value.
  if (!Find(name, p)) return std::string();
  const Variant& v = values_[order_[p - 1] - 1];
  // A Null in a kVariant store also reads as empty text, while an unassigned value is returned
  // unchanged.
  if (std::holds_alternative<VarNull>(v)) return std::string();
  return v;
}

std::string STDynArray::NameAt(int index) const {
  if (index < 0 || index > count_ - 1) throw ESTDynArrayError("Index is out of range");
  // The index goes through order_, so index 0 is the first name in sorted or insertion order.
  return names_[order_[index] - 1];
}

Variant STDynArray::ValueAt(int index) const {
  if (index < 0 || index > count_ - 1) throw ESTDynArrayError("Index is out of range");
  return values_[order_[index] - 1];
}

void STDynArray::Grow(int n) {
  // Grow never shrinks, and the slots it adds start out marked unused.
  if (capacity_ >= n) return;
  const size_t size = static_cast<size_t>(n);
  names_.resize(size);
  values_.resize(size);
  order_.resize(size, 0);
  slot_use_.resize(size, 0);
  capacity_ = n;
}

void STDynArray::SetAllocGrowthRate(float factor) {
  // Because the test is negated, a NaN factor is rejected as well.
  if (!(factor >= 1.0f && factor <= 10.0f)) {
    throw ESTDynArrayError("AllocGrowthRate must be between 1 and 10");
  }
  growth_rate_ = factor;
}

}  // namespace velm
