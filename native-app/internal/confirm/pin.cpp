#include "confirm/pin.h"

#include <utility>

#include <openssl/crypto.h>

namespace corvelle::confirm {

PIN::PIN(PIN&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

PIN& PIN::operator=(PIN&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

PIN::~PIN() { wipe(); }

// Clears the whole buffer, not just the length, and keeps the compiler from
// dropping the clear as a dead store.
void PIN::wipe() {
  if (text_.capacity() > 0) OPENSSL_cleanse(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace corvelle::confirm
