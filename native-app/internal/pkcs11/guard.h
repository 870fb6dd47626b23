// A PKCS#11 module is foreign code, in this process (NSS's software token)
// or behind p11-kit's remoting (every other). Every call into one runs on a
// thread of that module's own while the caller waits for at most a
// deadline; a module that overruns it, or whose answer breaks the standard's
// rules, is given up for the rest of the process and every later call to it
// fails at once with the reason. A thread stuck inside a module, or inside
// p11-kit's client waiting for one, can be neither stopped nor joined, so a
// process that gave one up must end without running the destructors of
// static objects: the library's own would run under the stuck call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvelle::pkcs11 {

// How long one call may take. The slowest healthy calls seen on real
// tokens stay well under it: a card binding or resetting in C_Initialize
// or C_GetTokenInfo (1-2 s), an RSA-4096 signature on an older card (up to
// 3 s). Past it the page waits longer than a person will, and a CERT
// request with a frozen module still answers before the browser's user
// gives up.
inline constexpr std::chrono::seconds kCallDeadline{5};
// A login on a token that reads the PIN on its own PIN pad waits for a
// person to type it.
inline constexpr std::chrono::seconds kPINPadDeadline{60};

// Caps on what a module may make us allocate. A certificate for a person
// is 1-3 KiB, and the largest seen with many names and policies stays under
// 16 KiB; an RSA-16384 signature or modulus is 2 KiB. So any attribute value
// or signature above 64 KiB is a lie, and it also keeps a listing of several
// certificates with their chains under the channel's 512 KiB frame.
inline constexpr std::size_t kMaxValueSize = 64 * 1024;
// Card readers with a few virtual slots each, SoftHSM's tokens, NSS's two.
inline constexpr std::size_t kMaxSlots = 1024;
// Objects one search may find: an NSS database holding every intermediate
// certificate a browser ever cached has a few thousand.
inline constexpr std::size_t kMaxObjects = 16384;

class moduleThread;

// The calls into one module.
class Calls {
 public:
  Calls();
  // Joins the module's thread, unless it was given up.
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // Runs call on the module's thread and returns what it returned, or an
  // error when the module was given up, now or before ("C_Sign did not
  // return within 5 s; module given up": callers name the module). call must own
  // everything it touches: once the caller stops waiting it may still run,
  // or go on running, at any time.
  template <class T>
  Result<T> Run(std::string_view function, std::function<T()> call,
                std::chrono::milliseconds deadline = kCallDeadline) const {
    auto result = std::make_shared<std::optional<T>>();
    if (Error err = run(function, [call = std::move(call), result] { *result = call(); }, deadline)) {
      return Fail(err);
    }
    return std::move(**result);
  }

  // Gives the module up because function answered against the rules;
  // returns the error that says so, which later calls fail with.
  Error Reject(std::string_view function, std::string_view violation) const;

  // Why the module was given up; null while it is in use.
  Error GivenUp() const;

 private:
  Error run(std::string_view function, std::function<void()> call, std::chrono::milliseconds deadline) const;

  std::shared_ptr<moduleThread> thread_;
};

// The process is ending: every wait for a module call ends now with an
// error, the module it waits for is given up, and no further call starts.
// Safe to call from any thread, any number of times.
void StopWaiting();

// Whether some module was given up while a call into it was still running.
// Such a process must end with _exit.
bool CallStuck();

}  // namespace corvelle::pkcs11
