#pragma once
// A set of flags of one enumeration, kept as bits: flag N is bit N. The
// enumeration's values run from 0 up, below 32.
#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace core {

template <typename E>
  requires std::is_enum_v<E>
class FlagSet {
 public:
  constexpr FlagSet() = default;
  constexpr FlagSet(std::initializer_list<E> flags) {  // NOLINT(implicit)
    for (E f : flags) set(f);
  }

  constexpr bool has(E f) const { return (bits_ & bit(f)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr void set(E f, bool on = true) {
    if (on)
      bits_ |= bit(f);
    else
      bits_ &= ~bit(f);
  }

  constexpr bool operator==(const FlagSet&) const = default;

 private:
  static constexpr uint32_t bit(E f) { return uint32_t{1} << static_cast<unsigned>(f); }

  uint32_t bits_ = 0;
};

}  // namespace core
