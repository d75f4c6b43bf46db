// An input iterator over a container whose elements are made on demand by `operator[]`: lists that
// keep their elements in a compact form hand out each one as a value, so range-for and the
// algorithms that read once can walk them without a vector of them.
#pragma once

#include <cstddef>
#include <iterator>

namespace qs::util {

template <class Container, class Value>
class IndexIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Value;

  IndexIterator() = default;
  IndexIterator(const Container* container, size_t at) : container_(container), at_(at) {}
  Value operator*() const { return (*container_)[at_]; }
  IndexIterator& operator++() {
    ++at_;
    return *this;
  }
  IndexIterator operator++(int) {
    IndexIterator was = *this;
    ++at_;
    return was;
  }
  bool operator==(const IndexIterator& o) const { return at_ == o.at_; }

 private:
  const Container* container_ = nullptr;
  size_t at_ = 0;
};

}  // namespace qs::util
