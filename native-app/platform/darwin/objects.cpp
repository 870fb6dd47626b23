/*
 * Keeps a ledger of the objects behind the CoreFoundation and Security handles. New objects enter
 * through Register, and handles coming back are looked up by address, in Use or in CFRelease,
 * before they are touched. Two counters run side by side: count covers all references and ends the
 * object's life at zero, while owned covers only those the calling code must release. Dead objects
 * stay in the ledger until Reset, which is how late uses and extra releases are recognised. Misuse
 * is collected as text for LedgerProblems and does not stop the program.
 */
#include "objects.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

namespace {

using corvelle::darwin_standin::Kind;

// The framework's constants. Their texts are the values the framework gives
// them, so a dictionary built from copies of the texts still matches.
StandinCFBoolean trueObject(true);
StandinCFString secClass("class");
StandinCFString secClassIdentity("idnt");
StandinCFString secMatchLimit("m_Limit");
StandinCFString secMatchLimitAll("m_LimitAll");
StandinCFString secReturnRef("r_Ref");
StandinCFString secAttrTokenID("tkid");
StandinCFString ecdsaDigestX962("algid:sign:ECDSA:digest-X962");
StandinCFString rsaDigestPKCS1v15Raw("algid:sign:RSA:digest-PKCS1v15");
StandinCFString rsaDigestPKCS1v15SHA256("algid:sign:RSA:digest-PKCS1v15:SHA256");

// A new constant has to be added here too, or Use would refuse it as unknown.
StandinCFObject* const constants[] = {
    &trueObject,   &secClass,       &secClassIdentity, &secMatchLimit,        &secMatchLimitAll,
    &secReturnRef, &secAttrTokenID, &ecdsaDigestX962,  &rsaDigestPKCS1v15Raw, &rsaDigestPKCS1v15SHA256,
};

// Holds the objects and finds them by handle. The constants are in the address map only, since
// they are static and must not be deleted.
struct Ledger {
  Ledger() { registerConstants(); }

  void registerConstants() {
    for (StandinCFObject* c : constants) {
      c->immortal = true;
      c->origin = "a framework constant";
      // CFRetain and CFRelease count on constants as well, so the figures are set back whenever
      // the constants are registered. With owned at 0, releasing a constant that was not retained
      // is noted.
      c->retains = c->releases = 0;
      c->owned = 0;
      byAddress[c] = c;
    }
  }

  std::vector<std::unique_ptr<StandinCFObject>> objects;  // made since the last reset
  // These pointers own nothing. Apart from the constants they refer to entries of objects, so the
  // two must be cleared together.
  std::unordered_map<const void*, StandinCFObject*> byAddress;
  std::vector<std::string> problems;
};

Ledger& ledger() {
  static Ledger l;
  return l;
}

// Ends an object's life without freeing its memory. The address therefore cannot be given to a new
// object before Reset, and a stale handle is still identified correctly. The flag is cleared
// first, so an Unhold that comes back to this object during drop does nothing.
void die(StandinCFObject* object) {
  object->alive = false;
  object->drop();
}

}  // namespace

extern "C" {
// NULL is the real value here, so passing NULL as the allocator passes the default allocator.
const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFBooleanRef kCFBooleanTrue = &trueObject;
const CFStringRef kSecClass = &secClass;
const CFStringRef kSecClassIdentity = &secClassIdentity;
const CFStringRef kSecMatchLimit = &secMatchLimit;
const CFStringRef kSecMatchLimitAll = &secMatchLimitAll;
const CFStringRef kSecReturnRef = &secReturnRef;
const CFStringRef kSecAttrTokenID = &secAttrTokenID;
const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962 = &ecdsaDigestX962;
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw = &rsaDigestPKCS1v15Raw;
const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256 = &rsaDigestPKCS1v15SHA256;
}

// The list is emptied before the references are given back, so a second or nested drop finds
// nothing to release.
void StandinCFArray::drop() {
  for (StandinCFObject* value : std::exchange(values, {})) corvelle::darwin_standin::Unhold(value);
}

// Releases through the callbacks given at creation, matching what CFDictionaryCreate retained.
// Without a release callback the entries are just forgotten.
void StandinCFDictionary::drop() {
  for (auto [key, value] : std::exchange(entries, {})) {
    if (keyCallBacks != nullptr && keyCallBacks->release != nullptr) keyCallBacks->release(nullptr, key);
    if (valueCallBacks != nullptr && valueCallBacks->release != nullptr) {
      valueCallBacks->release(nullptr, value);
    }
  }
}

// Unhold accepts null, so an error without a domain needs no special case.
void StandinCFError::drop() { corvelle::darwin_standin::Unhold(std::exchange(domain, nullptr)); }

namespace corvelle::darwin_standin {

std::string_view KindName(Kind kind) {
  // There is no default label, so a compiler can warn when a new kind lacks its name.
  switch (kind) {
    case Kind::kString: return "CFString";
    case Kind::kData: return "CFData";
    case Kind::kArray: return "CFArray";
    case Kind::kDictionary: return "CFDictionary";
    case Kind::kBoolean: return "CFBoolean";
    case Kind::kNumber: return "CFNumber";
    case Kind::kError: return "CFError";
    case Kind::kIdentity: return "SecIdentity";
    case Kind::kCertificate: return "SecCertificate";
    case Kind::kKey: return "SecKey";
  }
  return "?";
}

// A string's label is quoted, so an empty string still shows as a pair of quotes. For other kinds
// an empty label is left out together with its space, as in "CFArray (from X)".
std::string Describe(const StandinCFObject* object) {
  std::string label = object->kind == Kind::kString ? fmt::format("\"{}\"", object->label) : object->label;
  return fmt::format("{} {}{}(from {})", KindName(object->kind), label, label.empty() ? "" : " ",
                     object->origin);
}

// Takes ownership, so the object must come from new and be registered once.
void Register(StandinCFObject* object) {
  Ledger& l = ledger();
  l.objects.emplace_back(object);
  l.byAddress[object] = object;
}

void NoteProblem(std::string problem) { ledger().problems.push_back(std::move(problem)); }

void NoteWrongKind(StandinCFObject* object, Kind wanted, const char* function) {
  NoteProblem(fmt::format("{}: wants a {}, got {}", function, KindName(wanted), Describe(object)));
}

// The gate for handles passed in by callers. The address is looked up before anything is read
// through it, so a stray pointer is reported without being dereferenced. NULL, unknown and dead
// objects each get their own message, and the caller receives null.
StandinCFObject* Use(const void* handle, const char* function) {
  if (handle == nullptr) {
    NoteProblem(fmt::format("{}: NULL object", function));
    return nullptr;
  }
  auto it = ledger().byAddress.find(handle);
  if (it == ledger().byAddress.end()) {
    NoteProblem(fmt::format("{}: {} is not an object of this keychain", function, handle));
    return nullptr;
  }
  if (!it->second->alive) {
    NoteProblem(fmt::format("{}: {} used after its last release", function, Describe(it->second)));
    return nullptr;
  }
  return it->second;
}

// Hold and Unhold move only the total count. Containers use them so that their references do not
// appear as retains or releases by the caller.
void Hold(StandinCFObject* object) {
  if (!object->immortal) ++object->count;
}

void Unhold(StandinCFObject* object) {
  if (object == nullptr || object->immortal || !object->alive) return;
  if (--object->count == 0) die(object);
}

// Declares that the calling code owns no reference, while count stays as it is. From then on the
// object is not reported as a leak, and a CFRelease on it without a CFRetain is noted.
StandinCFObject* Adopt(StandinCFObject* object) {
  object->owned = 0;
  return object;
}

StandinCFString* NewString(std::string origin, std::string utf8) {
  return Make(std::move(origin), new StandinCFString(std::move(utf8)));
}

std::vector<ObjectRecord> Objects() {
  std::vector<ObjectRecord> records;
  for (const auto& o : ledger().objects) {
    records.push_back({std::string(KindName(o->kind)), o->label, o->origin, o->retains,
                       o->releases, o->alive});
  }
  return records;
}

std::vector<std::string> LedgerProblems() {
  // Works on a copy, so leak lines are not stored and do not pile up when this is called
  // repeatedly.
  std::vector<std::string> problems = ledger().problems;
  for (const auto& o : ledger().objects) {
    // An object kept alive only by a container has owned at 0 and is not listed. The report names
    // what the caller failed to release.
    if (o->alive && o->owned > 0) {
      problems.push_back(fmt::format("leaked: {}, retained {} and released {} times by the caller",
                                     Describe(o.get()), o->retains, o->releases));
    }
  }
  return problems;
}

// Frees the objects made so far, so handles from before the call must not be used again. The
// constants are registered after the map is cleared, as they would otherwise be unknown.
void Reset() {
  Ledger& l = ledger();
  l.objects.clear();
  l.byAddress.clear();
  l.problems.clear();
  l.registerConstants();
  ResetSecurity();
}

}  // namespace corvelle::darwin_standin

using corvelle::darwin_standin::Use;

// Raises the caller's share and the total together. A refused handle is returned unchanged, with
// only the problem noted.
extern "C" CFTypeRef CFRetain(CFTypeRef cf) {
  StandinCFObject* object = Use(cf, "CFRetain");
  if (object == nullptr) return cf;
  ++object->retains;
  ++object->owned;
  corvelle::darwin_standin::Hold(object);
  return cf;
}

// Does its own lookup instead of calling Use, because a release of a dead object has to be counted
// and gets a message of its own.
extern "C" void CFRelease(CFTypeRef cf) {
  using corvelle::darwin_standin::Describe;
  using corvelle::darwin_standin::NoteProblem;
  if (cf == nullptr) {
    NoteProblem("CFRelease: NULL object");
    return;
  }
  auto it = ledger().byAddress.find(cf);
  if (it == ledger().byAddress.end()) {
    NoteProblem(fmt::format("CFRelease: {} is not an object of this keychain", cf));
    return;
  }
  StandinCFObject* object = it->second;
  // Counted before the checks, so the record also shows releases that were one too many.
  ++object->releases;
  if (!object->alive) {
    NoteProblem(fmt::format("CFRelease: {} released again after its last release", Describe(object)));
  } else if (object->owned == 0) {
    // A borrowed object: the reference belongs to a container or the
    // framework, so the count is left alone and only the fault is noted.
    NoteProblem(fmt::format("CFRelease: {} released by a caller that owns no reference to it",
                            Describe(object)));
  } else {
    // The object may live on. A string that was put into a dictionary and then released by its
    // creator has owned at 0, but the dictionary's reference keeps it alive until the dictionary
    // dies.
    --object->owned;
    corvelle::darwin_standin::Unhold(object);
  }
}

// Uses the same offset as CFStringGetTypeID. The 0 for a refused object comes with a noted
// problem.
extern "C" CFTypeID CFGetTypeID(CFTypeRef cf) {
  StandinCFObject* object = Use(cf, "CFGetTypeID");
  return object == nullptr ? 0 : static_cast<CFTypeID>(object->kind) + 1;
}
