// CoreFoundation strings, data, arrays, dictionaries and errors over the
// ledger's objects.
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.h"
#include "objects.h"

namespace {

using corvelle::darwin_standin::Kind;
using corvelle::darwin_standin::NoteProblem;
using corvelle::darwin_standin::Use;

// The default allocator is the only one the stand-in knows, and the signer
// is expected to pass it.
bool defaultAllocator(CFAllocatorRef allocator, const char* function) {
  // The mismatch is both recorded and answered with false, so the creating functions can give up
  // and return NULL while the problem stays visible in LedgerProblems.
  if (allocator != kCFAllocatorDefault) NoteProblem(fmt::format("{}: not the default allocator", function));
  return allocator == kCFAllocatorDefault;
}

// Like defaultAllocator, notes the problem and leaves it to the caller to choose the failure
// value: NULL, false or kCFNotFound.
bool utf8Encoding(CFStringEncoding encoding, const char* function) {
  if (encoding != kCFStringEncodingUTF8) {
    NoteProblem(fmt::format("{}: encoding {:#x} is not UTF-8", function, encoding));
  }
  return encoding == kCFStringEncodingUTF8;
}

// The length in UTF-16 units, or -1 when the text is not valid UTF-8.
CFIndex utf16Length(std::string_view text) {
  CFIndex units = 0;
  while (!text.empty()) {
    auto [rune, width] = corvelle::utf8::DecodeRune(text);
    // Only an error value of width 1 means malformed input. The same value with a greater width is
    // counted as an ordinary character.
    if (rune == corvelle::utf8::kRuneError && width == 1) return -1;
    // Code points above 0xFFFF need a surrogate pair in UTF-16. U+1F600 is four bytes of UTF-8 but
    // two units, while "é" is two bytes and one unit.
    units += rune > 0xFFFF ? 2 : 1;
    text.remove_prefix(width);
  }
  return units;
}

StandinCFString* useString(const void* handle, const char* function) {
  return Use<StandinCFString>(handle, Kind::kString, function);
}

// CFEqual for the kinds the stand-in's dictionaries hold as keys and values:
// strings by content, everything else by identity.
Boolean equalValues(const void* a, const void* b) {
  // The same handle is equal to itself without a look at the ledger. Otherwise both go through
  // Use, so a NULL or released key is noted as a problem and compares unequal.
  if (a == b) return true;
  StandinCFObject* x = Use(a, "CFDictionary key comparison");
  StandinCFObject* y = Use(b, "CFDictionary key comparison");
  if (x == nullptr || y == nullptr || x->kind != Kind::kString || y->kind != Kind::kString) return false;
  return static_cast<StandinCFString*>(x)->utf8 == static_cast<StandinCFString*>(y)->utf8;
}

// Takes the dictionary's own reference with Hold, not CFRetain, so the caller's retain figures in
// the ledger stay as they were. The value is returned even when Use refuses it, and the entry is
// then stored without a reference.
const void* retainValue(CFAllocatorRef, const void* value) {
  if (StandinCFObject* object = Use(value, "CFDictionaryCreate")) corvelle::darwin_standin::Hold(object);
  return value;
}

// Gives back the reference taken by retainValue when the dictionary dies.
void releaseValue(CFAllocatorRef, const void* value) {
  if (StandinCFObject* object = Use(value, "CFDictionary release")) {
    corvelle::darwin_standin::Unhold(object);
  }
}

// A constant agrees with any notion of equality. Lookups here scan the entries and do not use the
// hash.
CFIndex hashValue(const void*) { return 0; }

}  // namespace

extern "C" {

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, retainValue, releaseValue, nullptr,
                                                                 equalValues, hashValue};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, retainValue, releaseValue,
                                                                     nullptr, equalValues};

// The offset of one must match CFGetTypeID, since callers compare the two results. CFGetTypeID
// answers 0 for an object it refuses.
CFTypeID CFStringGetTypeID(void) { return static_cast<CFTypeID>(Kind::kString) + 1; }

// Wrong arguments are noted as problems, while text that is not UTF-8 only gives NULL, because
// that can come from data and not from a mistake in the calling code. The caller owns the returned
// string.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding) {
  const char* fn = "CFStringCreateWithCString";
  if (!defaultAllocator(alloc, fn) || !utf8Encoding(encoding, fn)) return nullptr;
  if (cStr == nullptr) {
    NoteProblem(fmt::format("{}: NULL text", fn));
    return nullptr;
  }
  if (utf16Length(cStr) < 0) return nullptr;  // as the framework answers bytes that are not UTF-8
  return corvelle::darwin_standin::NewString(fn, cStr);
}

// Counts UTF-16 units afresh on each call and not the stored bytes: "Ação" has length 4 although
// it takes six bytes.
CFIndex CFStringGetLength(CFStringRef theString) {
  StandinCFString* s = useString(theString, "CFStringGetLength");
  return s == nullptr ? 0 : utf16Length(s->utf8);
}

// The result leaves out the terminating NUL, so a buffer for CFStringGetCString needs one byte
// more: a length of 4 gives 12, and the buffer should have 13. Dividing the limit by three
// beforehand keeps the product from overflowing.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  // Each UTF-16 unit takes at most three bytes of UTF-8.
  if (!utf8Encoding(encoding, "CFStringGetMaximumSizeForEncoding") || length < 0 ||
      length > std::numeric_limits<CFIndex>::max() / 3) {
    return kCFNotFound;
  }
  return length * 3;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  const char* fn = "CFStringGetCString";
  StandinCFString* s = useString(theString, fn);
  if (s == nullptr || !utf8Encoding(encoding, fn)) return false;
  // The size must include the terminator, so "Ana" needs 4 bytes. A buffer that is too small is an
  // ordinary false: nothing is written and no problem is noted.
  if (buffer == nullptr || bufferSize < 0 || static_cast<size_t>(bufferSize) < s->utf8.size() + 1) {
    return false;
  }
  std::memcpy(buffer, s->utf8.c_str(), s->utf8.size() + 1);
  return true;
}

CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length) {
  const char* fn = "CFDataCreate";
  if (!defaultAllocator(allocator, fn)) return nullptr;
  // NULL with length 0 is allowed and makes an empty data object.
  if (length < 0 || (bytes == nullptr && length > 0)) {
    NoteProblem(fmt::format("{}: no bytes for length {}", fn, length));
    return nullptr;
  }
  // The object keeps its own copy, so the caller may reuse or free the buffer after the call.
  corvelle::darwin_standin::Bytes copy(bytes, bytes + length);
  return corvelle::darwin_standin::Make(fn, new StandinCFData(std::move(copy)));
}

CFIndex CFDataGetLength(CFDataRef theData) {
  auto* d = Use<StandinCFData>(theData, Kind::kData, "CFDataGetLength");
  return d == nullptr ? 0 : static_cast<CFIndex>(d->bytes.size());
}

// Points into the object's own storage, so it must not be used once the object is gone. For empty
// data it may be NULL.
const UInt8* CFDataGetBytePtr(CFDataRef theData) {
  auto* d = Use<StandinCFData>(theData, Kind::kData, "CFDataGetBytePtr");
  return d == nullptr ? nullptr : d->bytes.data();
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  auto* a = Use<StandinCFArray>(theArray, Kind::kArray, "CFArrayGetCount");
  return a == nullptr ? 0 : static_cast<CFIndex>(a->values.size());
}

// The caller gets no reference of its own. It has to call CFRetain to keep the value beyond the
// array, and a CFRelease without that is noted as a problem.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  auto* a = Use<StandinCFArray>(theArray, Kind::kArray, "CFArrayGetValueAtIndex");
  if (a == nullptr) return nullptr;
  // The negative test has to come first, since the cast would turn a negative index into a huge
  // one.
  if (idx < 0 || static_cast<size_t>(idx) >= a->values.size()) {
    NoteProblem(fmt::format("CFArrayGetValueAtIndex: index {} out of {}", idx, a->values.size()));
    return nullptr;
  }
  return a->values[idx];
}

// Equal keys are not merged: each pair is appended, and a lookup answers the first match.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  const char* fn = "CFDictionaryCreate";
  if (!defaultAllocator(allocator, fn)) return nullptr;
  if (numValues < 0 || (numValues > 0 && (keys == nullptr || values == nullptr))) {
    NoteProblem(fmt::format("{}: no keys or values for {} entries", fn, numValues));
    return nullptr;
  }
  auto* dict = new StandinCFDictionary();
  // Only the pointers are kept, so the callback tables must outlive the dictionary, which needs
  // them for lookups and again when it drops its entries.
  dict->keyCallBacks = keyCallBacks;
  dict->valueCallBacks = valueCallBacks;
  for (CFIndex i = 0; i < numValues; ++i) {
    const void* key = keys[i];
    const void* value = values[i];
    // What the callback returns is what gets stored. Without a callback the raw pointer goes in
    // and no reference is taken.
    if (keyCallBacks != nullptr && keyCallBacks->retain != nullptr) key = keyCallBacks->retain(nullptr, key);
    if (valueCallBacks != nullptr && valueCallBacks->retain != nullptr) {
      value = valueCallBacks->retain(nullptr, value);
    }
    dict->entries.emplace_back(key, value);
  }
  return corvelle::darwin_standin::Make(fn, dict);
}

// NULL means either that the key is absent or that a NULL value was stored. A value found is
// borrowed from the dictionary.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  auto* d = Use<StandinCFDictionary>(theDict, Kind::kDictionary, "CFDictionaryGetValue");
  if (d == nullptr) return nullptr;
  // Without an equality callback keys match by address only, so a second string with the same text
  // would not be found.
  auto equal = d->keyCallBacks != nullptr ? d->keyCallBacks->equal : nullptr;
  for (auto [k, v] : d->entries) {
    if (equal != nullptr ? equal(k, key) : k == key) return v;
  }
  return nullptr;
}

CFIndex CFErrorGetCode(CFErrorRef err) {
  auto* e = Use<StandinCFError>(err, Kind::kError, "CFErrorGetCode");
  return e == nullptr ? 0 : e->code;
}

// The domain is held by the error until that dies, so the caller must not release it.
CFErrorDomain CFErrorGetDomain(CFErrorRef err) {
  auto* e = Use<StandinCFError>(err, Kind::kError, "CFErrorGetDomain");
  return e == nullptr ? nullptr : e->domain;
}

// Makes a new string on each call, which the caller must release or LedgerProblems will list it as
// leaked.
CFStringRef CFErrorCopyDescription(CFErrorRef err) {
  auto* e = Use<StandinCFError>(err, Kind::kError, "CFErrorCopyDescription");
  return e == nullptr ? nullptr : corvelle::darwin_standin::NewString("CFErrorCopyDescription", e->description);
}

}  // extern "C"
