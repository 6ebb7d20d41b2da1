/*
 * Out-of-line storage work for a text that may sit on the heap, with its pointer, size and flagged
 * capacity packed into raw_. Growth goes through Rebuild, which fills a new block before freeing
 * the old one, so appending a piece of the text to itself works.
 */
#include "ombrix/text.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace ombrix {

void Text::Release() noexcept { ::operator delete(HeapPtr()); }

void Text::Rebuild(std::size_t cap, const char* a, std::size_t an, const char* b,
                   std::size_t bn) {
  if (cap > kMax) throw std::length_error("text too long");
  // The extra byte holds the terminator, so cap counts characters only.
  char* p = static_cast<char*>(::operator new(cap + 1));
  // Copied before the old block goes: either piece may lie in it.
  if (an) std::memcpy(p, a, an);
  if (bn) std::memcpy(p + an, b, bn);
  p[an + bn] = '\0';
  if (IsHeap()) Release();
  const auto size = static_cast<std::uint32_t>(an + bn);
  const std::uint32_t c = static_cast<std::uint32_t>(cap) | kHeapBit;
  // Bytes 0-7 take the pointer, 8-11 the size, 12-15 the capacity with kHeapBit set.
  std::memcpy(raw_, &p, sizeof p);
  std::memcpy(raw_ + 8, &size, 4);
  std::memcpy(raw_ + 12, &c, 4);
}

// Doubles to keep repeated appends cheap: at capacity 100, a need of 101 gives 200, a need of 500
// gives 500.
std::size_t Text::GrownCap(std::size_t n) const {
  if (n > kMax) throw std::length_error("text too long");
  return std::max(n, std::min(kMax, 2 * capacity()));
}

char* Text::Overwrite(std::size_t n) {
  if (n <= capacity()) {
    SetSize(n);
  } else {
    // No pieces are passed, so the old text is dropped, not copied.
    Rebuild(n, nullptr, 0, nullptr, 0);
    SetSize(n);
  }
  return data();
}

void Text::Grow(std::size_t n) { Rebuild(n, data(), size(), nullptr, 0); }

Text& Text::AppendGrown(const char* s, std::size_t n) {
  const std::size_t size = this->size();
  // Subtracting keeps the check from wrapping, as size + n could for a huge n.
  if (n > kMax - size) throw std::length_error("text too long");
  Rebuild(GrownCap(size + n), data(), size, s, n);
  return *this;
}

Text& Text::append(std::size_t n, char c) {
  const std::size_t size = this->size();
  if (n > kMax - size) throw std::length_error("text too long");
  if (size + n > capacity()) Grow(GrownCap(size + n));
  std::memset(data() + size, c, n);
  SetSize(size + n);
  return *this;
}

void Text::resize(std::size_t n, char c) {
  const std::size_t size = this->size();
  if (n <= size) {
    SetSize(n);
  } else {
    append(n - size, c);
  }
}

std::string Text::Cat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

}  // namespace ombrix
