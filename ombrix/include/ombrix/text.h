// The text of a reply record's member: 16 bytes, texts of up to 15 bytes held in place,
// longer ones in one heap block of their own size; always NUL-terminated. It reads as a text
// wherever one is wanted: it converts to std::string_view and std::string, is made and
// assigned from them and from C texts, and compares with all of them.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace ombrix {

class Text {
 public:
  using value_type = char;
  using size_type = std::size_t;
  static constexpr std::size_t npos = std::string_view::npos;
  static constexpr std::size_t kInline = 15;  // the longest text held in place
  // Texts are limited to 2 GiB less two bytes; longer ones throw std::length_error.
  static constexpr std::size_t kMax = 0x7FFFFFFE;

  constexpr Text() noexcept : raw_{} { raw_[15] = static_cast<char>(kInline); }
  Text(std::string_view s) : Text() { assign(s.data(), s.size()); }      // NOLINT: a text
  Text(const std::string& s) : Text() { assign(s.data(), s.size()); }    // NOLINT
  Text(const char* s) : Text() { assign(s, s ? std::strlen(s) : 0); }    // NOLINT
  Text(const char* s, std::size_t n) : Text() { assign(s, n); }
  Text(const Text& o) {
    if (o.IsHeap()) {
      SetEmptyInline();
      assign(o.HeapPtr(), o.HeapSize());
    } else {
      std::memcpy(raw_, o.raw_, sizeof raw_);
    }
  }
  Text(Text&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.SetEmptyInline();
  }
  ~Text() {
    if (IsHeap()) Release();
  }

  Text& operator=(const Text& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }
  Text& operator=(Text&& o) noexcept {
    if (this != &o) {
      if (IsHeap()) Release();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.SetEmptyInline();
    }
    return *this;
  }
  Text& operator=(std::string_view s) { return assign(s.data(), s.size()); }
  Text& operator=(const std::string& s) { return assign(s.data(), s.size()); }
  Text& operator=(const char* s) { return assign(s, s ? std::strlen(s) : 0); }
  // `s` may lie inside this text.
  Text& assign(const char* s, std::size_t n) {
    if (n > capacity()) {
      Rebuild(n, s, n, nullptr, 0);
      return *this;
    }
    if (n) std::memmove(data(), s, n);
    SetSize(n);
    return *this;
  }
  Text& assign(std::string_view s) { return assign(s.data(), s.size()); }

  std::size_t size() const noexcept {
    return IsHeap() ? HeapSize() : kInline - static_cast<unsigned char>(raw_[15]);
  }
  std::size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  std::size_t capacity() const noexcept { return IsHeap() ? HeapCap() : kInline; }
  static constexpr std::size_t max_size() noexcept { return kMax; }
  const char* data() const noexcept { return IsHeap() ? HeapPtr() : raw_; }
  char* data() noexcept { return IsHeap() ? HeapPtr() : raw_; }
  const char* c_str() const noexcept { return data(); }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char* begin() noexcept { return data(); }
  char* end() noexcept { return data() + size(); }
  const char& operator[](std::size_t i) const noexcept { return data()[i]; }
  char& operator[](std::size_t i) noexcept { return data()[i]; }
  const char& front() const noexcept { return data()[0]; }
  const char& back() const noexcept { return data()[size() - 1]; }
  // True while the text is held in place (no heap block).
  bool IsInline() const noexcept { return !IsHeap(); }

  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }         // NOLINT
  operator std::string() const { return std::string(data(), size()); }  // NOLINT
  std::string str() const { return std::string(data(), size()); }

  // Keeps the heap block, if any.
  void clear() noexcept { SetSize(0); }
  void reserve(std::size_t n) {
    if (n > capacity()) Grow(n);
  }
  void resize(std::size_t n, char c = '\0');
  // `s` may lie inside this text.
  Text& append(const char* s, std::size_t n) {
    const std::size_t size = this->size();
    if (n > capacity() - size) return AppendGrown(s, n);
    if (n) std::memmove(data() + size, s, n);
    SetSize(size + n);
    return *this;
  }
  Text& append(std::string_view s) { return append(s.data(), s.size()); }
  Text& append(std::size_t n, char c);
  void push_back(char c) {
    const std::size_t size = this->size();
    if (size == capacity()) {
      append(1, c);
      return;
    }
    data()[size] = c;
    SetSize(size + 1);
  }
  Text& operator+=(std::string_view s) { return append(s.data(), s.size()); }
  Text& operator+=(const std::string& s) { return append(s.data(), s.size()); }
  Text& operator+=(const Text& s) { return append(s.data(), s.size()); }
  Text& operator+=(const char* s) { return append(s, std::strlen(s)); }
  Text& operator+=(char c) { return append(1, c); }
  void swap(Text& o) noexcept {
    char t[16];
    std::memcpy(t, raw_, 16);
    std::memcpy(raw_, o.raw_, 16);
    std::memcpy(o.raw_, t, 16);
  }

  // The text becomes the n bytes at `b`, n <= kInline, where at least 16 bytes may be read
  // from `b`: they are moved as one block. False (nothing changed) while the text holds a
  // heap block, which the caller then fills through assign.
  bool AssignBlock(const char* b, std::size_t n) noexcept {
    if (IsHeap()) return false;
    std::memcpy(raw_, b, 16);
    raw_[n] = '\0';
    raw_[15] = static_cast<char>(kInline - n);
    return true;
  }
  // The text becomes n bytes that the caller writes at the returned place (its terminating
  // NUL is set already); the old content is lost.
  char* Overwrite(std::size_t n);

  std::size_t find(std::string_view s, std::size_t pos = 0) const noexcept {
    return view().find(s, pos);
  }
  std::size_t find(char c, std::size_t pos = 0) const noexcept { return view().find(c, pos); }
  std::size_t rfind(std::string_view s, std::size_t pos = npos) const noexcept {
    return view().rfind(s, pos);
  }
  std::size_t rfind(char c, std::size_t pos = npos) const noexcept { return view().rfind(c, pos); }
  std::size_t find_first_of(std::string_view s, std::size_t pos = 0) const noexcept {
    return view().find_first_of(s, pos);
  }
  std::size_t find_first_not_of(std::string_view s, std::size_t pos = 0) const noexcept {
    return view().find_first_not_of(s, pos);
  }
  std::size_t find_last_of(std::string_view s, std::size_t pos = npos) const noexcept {
    return view().find_last_of(s, pos);
  }
  std::string substr(std::size_t pos = 0, std::size_t n = npos) const {
    return std::string(view().substr(pos, n));
  }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool starts_with(char c) const noexcept { return view().starts_with(c); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  bool ends_with(char c) const noexcept { return view().ends_with(c); }
  bool contains(std::string_view s) const noexcept { return view().find(s) != npos; }
  bool contains(char c) const noexcept { return view().find(c) != npos; }
  int compare(std::string_view s) const noexcept { return view().compare(s); }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const Text& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Text& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }

  friend std::string operator+(const Text& a, std::string_view b) { return Cat(a, b); }
  friend std::string operator+(std::string_view a, const Text& b) { return Cat(a, b); }
  friend std::string operator+(const Text& a, const Text& b) { return Cat(a, b); }
  friend std::string operator+(const Text& a, const std::string& b) { return Cat(a, b); }
  friend std::string operator+(const std::string& a, const Text& b) { return Cat(a, b); }
  friend std::string operator+(const Text& a, const char* b) { return Cat(a, b); }
  friend std::string operator+(const char* a, const Text& b) { return Cat(a, b); }
  friend std::string operator+(const Text& a, char b) { return Cat(a, std::string_view(&b, 1)); }
  friend std::string operator+(char a, const Text& b) { return Cat(std::string_view(&a, 1), b); }

  friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }
  // Test failures show it as they show a std::string.
  friend void PrintTo(const Text& t, std::ostream* os) { *os << '"' << t.view() << '"'; }

 private:
  // Held in place: bytes 0..14 the text and its NUL, byte 15 kInline - size (so a text of 15
  // bytes ends in byte 15, which is then 0). On the heap: bytes 0..7 the block, 8..11 the size,
  // 12..15 the capacity (without the NUL) with its top bit set.
  static constexpr std::uint32_t kHeapBit = 0x80000000u;
  bool IsHeap() const noexcept { return static_cast<unsigned char>(raw_[15]) & 0x80; }
  char* HeapPtr() const noexcept {
    char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  std::uint32_t HeapSize() const noexcept {
    std::uint32_t n;
    std::memcpy(&n, raw_ + 8, 4);
    return n;
  }
  std::uint32_t HeapCap() const noexcept {
    std::uint32_t c;
    std::memcpy(&c, raw_ + 12, 4);
    return c & ~kHeapBit;
  }
  void SetEmptyInline() noexcept {
    std::memset(raw_, 0, 15);
    raw_[15] = static_cast<char>(kInline);
  }
  // n <= capacity().
  void SetSize(std::size_t n) noexcept {
    if (IsHeap()) {
      const auto n32 = static_cast<std::uint32_t>(n);
      std::memcpy(raw_ + 8, &n32, 4);
      HeapPtr()[n] = '\0';
    } else {
      raw_[n] = '\0';
      raw_[15] = static_cast<char>(kInline - n);
    }
  }
  void Release() noexcept;
  // A new heap block of capacity `cap` holding the an bytes at `a`, then the bn at `b`
  // (either may lie in the old block, which goes after the copy).
  void Rebuild(std::size_t cap, const char* a, std::size_t an, const char* b, std::size_t bn);
  // Room for n bytes, the content kept.
  void Grow(std::size_t n);
  // append() of more than the room left.
  Text& AppendGrown(const char* s, std::size_t n);
  // The capacity to grow to for n bytes: doubling.
  std::size_t GrownCap(std::size_t n) const;
  static std::string Cat(std::string_view a, std::string_view b);

  alignas(8) char raw_[16];
};

}  // namespace ombrix

template <>
struct std::hash<ombrix::Text> {
  std::size_t operator()(const ombrix::Text& t) const noexcept {
    return std::hash<std::string_view>{}(t.view());
  }
};
