// The words of a closed set: an enum class keeps the set inside the code, and
// one table per enum gives the word that goes out (JSON, log lines) and the
// value a word that comes in stands for.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace base {

template <class E, std::size_t N>
class EnumText {
 public:
  constexpr explicit EnumText(std::array<std::pair<E, std::string_view>, N> rows) : rows_(rows) {}

  // The word for e; every value of the set has a row.
  constexpr std::string_view Text(E e) const {
    for (const auto& [value, text] : rows_) {
      if (value == e) return text;
    }
    return {};
  }

  // The value whose word is exactly text, or nothing for any other word.
  constexpr std::optional<E> Parse(std::string_view text) const {
    for (const auto& [value, word] : rows_) {
      if (word == text) return value;
    }
    return std::nullopt;
  }

 private:
  std::array<std::pair<E, std::string_view>, N> rows_;
};

}  // namespace base
