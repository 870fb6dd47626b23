// The objects behind the stand-in's CoreFoundation handles, and the ledger
// that records them.
//
// Every handle the stand-in gives out points at one of these objects, which
// counts references as CoreFoundation does: the maker's reference, the
// caller's CFRetain calls and the references containers hold. An object whose
// count reaches zero drops its content (so a pointer read from it earlier
// turns into a use-after-free that AddressSanitizer reports) but keeps its
// place in the ledger until Reset, so that a later use of it is recognised
// as a use of a released object and never of a new one at the same address.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "darwin_standin/keychain.h"

namespace corvelle::darwin_standin {

enum class Kind { kString, kData, kArray, kDictionary, kBoolean, kNumber, kError,
                  kIdentity, kCertificate, kKey };

std::string_view KindName(Kind kind);

}  // namespace corvelle::darwin_standin

struct StandinCFObject {
  using Kind = corvelle::darwin_standin::Kind;

  StandinCFObject(Kind k, std::string l) : kind(k), label(std::move(l)) {}
  virtual ~StandinCFObject() = default;
  // Gives up the content and the references to contained objects.
  virtual void drop() {}

  Kind kind;
  std::string label;
  std::string origin;
  long count = 1;  // every reference, the stand-in's own included
  long owned = 1;  // the caller's share of count
  int retains = 0;
  int releases = 0;
  bool immortal = false;
  bool alive = true;
};

struct StandinCFString : StandinCFObject {
  explicit StandinCFString(std::string s) : StandinCFObject(Kind::kString, s), utf8(std::move(s)) {}
  void drop() override { std::string().swap(utf8); }
  std::string utf8;
};

struct StandinCFData : StandinCFObject {
  explicit StandinCFData(corvelle::darwin_standin::Bytes b)
      : StandinCFObject(Kind::kData, std::to_string(b.size()) + " bytes"), bytes(std::move(b)) {}
  void drop() override { corvelle::darwin_standin::Bytes().swap(bytes); }
  corvelle::darwin_standin::Bytes bytes;
};

struct StandinCFBoolean : StandinCFObject {
  explicit StandinCFBoolean(bool v) : StandinCFObject(Kind::kBoolean, v ? "true" : "false") {}
};

struct StandinCFNumber : StandinCFObject {
  explicit StandinCFNumber(long long v) : StandinCFObject(Kind::kNumber, std::to_string(v)) {}
};

struct StandinCFArray : StandinCFObject {
  StandinCFArray() : StandinCFObject(Kind::kArray, "") {}
  void drop() override;
  std::vector<StandinCFObject*> values;  // each holds one reference
};

struct StandinCFDictionary : StandinCFObject {
  StandinCFDictionary() : StandinCFObject(Kind::kDictionary, "") {}
  void drop() override;
  // In insertion order; an entry holds a reference to its key and its value
  // when the matching callbacks retain.
  std::vector<std::pair<const void*, const void*>> entries;
  const CFDictionaryKeyCallBacks* keyCallBacks = nullptr;
  const CFDictionaryValueCallBacks* valueCallBacks = nullptr;
};

struct StandinCFError : StandinCFObject {
  StandinCFError(StandinCFString* d, CFIndex c, std::string desc)
      : StandinCFObject(Kind::kError, desc), domain(d), code(c), description(std::move(desc)) {}
  void drop() override;
  StandinCFString* domain;  // held
  CFIndex code;
  std::string description;
};

// One identity of a query's answer, with the keychain entry it was made from.
struct StandinSecIdentity : StandinCFObject {
  explicit StandinSecIdentity(std::shared_ptr<const corvelle::darwin_standin::Identity> e,
                              std::string l)
      : StandinCFObject(Kind::kIdentity, std::move(l)), entry(std::move(e)) {}
  void drop() override { entry.reset(); }
  std::shared_ptr<const corvelle::darwin_standin::Identity> entry;
};

struct StandinSecCertificate : StandinCFObject {
  using StandinCFObject::StandinCFObject;
  void drop() override { entry.reset(); }
  std::shared_ptr<const corvelle::darwin_standin::Identity> entry;
};

struct StandinSecKey : StandinCFObject {
  using StandinCFObject::StandinCFObject;
  void drop() override { entry.reset(); }
  std::shared_ptr<const corvelle::darwin_standin::Identity> entry;
};

namespace corvelle::darwin_standin {

void Register(StandinCFObject* object);
void NoteWrongKind(StandinCFObject* object, Kind wanted, const char* function);

// Puts a new object into the ledger with one reference, the maker's.
template <class T>
T* Make(std::string origin, T* object) {
  object->origin = std::move(origin);
  Register(object);
  return object;
}

// The live object behind a handle, or null after noting in the ledger why
// `function` cannot use it.
StandinCFObject* Use(const void* handle, const char* function);
template <class T>
T* Use(const void* handle, Kind kind, const char* function) {
  StandinCFObject* object = Use(handle, function);
  if (object == nullptr) return nullptr;
  if (object->kind != kind) {
    NoteWrongKind(object, kind, function);
    return nullptr;
  }
  return static_cast<T*>(object);
}

// References held by the stand-in itself, not by the caller.
void Hold(StandinCFObject* object);
void Unhold(StandinCFObject* object);
// Passes the maker's reference of a new object to the container that is
// about to hold it; the caller then owns none.
StandinCFObject* Adopt(StandinCFObject* object);

void NoteProblem(std::string problem);
void NoteCall(Call call);
void ResetSecurity();

StandinCFString* NewString(std::string origin, std::string utf8);
std::string Describe(const StandinCFObject* object);

}  // namespace corvelle::darwin_standin
