// Foreign modules in processes of their own, through p11-kit's remoting:
// p11-kit-client.so, in this process, starts `p11-kit remote MODULE` as a
// child for each module and speaks PKCS#11 to it over a socket pair. The
// child's standard input and output are that socket, so a module that
// prints breaks its own conversation and nothing else; one that crashes or
// blocks in its constructor leaves a dead or silent child that the module's
// Calls give up on after the deadline, as they would an in-process module,
// with no thread of ours inside foreign code or glibc's loader lock.
//
// A helper of our own that lists a token's certificates in one message
// starts and answers some 2 ms sooner a module (bench/cert_bench.sh), but
// would need a protocol of its own for every call the signer makes; p11-kit's
// carries them all, as the same function list the signer already uses.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "pkcs11/internal.h"

namespace corvelle::pkcs11 {
namespace {

constexpr const char* clientLibrary = CORVELLE_P11_MODULE_PATH "/p11-kit-client.so";
constexpr const char* remoteProgram = CORVELLE_P11_KIT_REMOTE;
// The child is killed when the thread that started it ends, and so when
// this process ends: a child stuck in a module's code would else outlive
// the host. setpriv (util-linux) sets that for it before p11-kit's starts.
constexpr const char* setprivProgram = "/usr/bin/setpriv";
// p11-kit-client.so reads the command of the module it should reach here,
// when asked for a function list.
constexpr const char* addressVariable = "P11_KIT_SERVER_ADDRESS";

// p11-kit splits the command at blanks and takes a backslash to keep the
// next character as it is.
std::string commandWord(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("/._+-", c) == nullptr) out += '\\';
    out += c;
  }
  return out;
}

std::string remoteCommand(const foreignModule& m) {
  if (!m.remote.empty()) return m.remote;
  return fmt::format("|{} --pdeathsig KILL {} {}", setprivProgram, commandWord(remoteProgram), commandWord(m.path));
}

std::atomic<bool> clientLoaded{false};

// Opened once and never closed: every remote module's function list is in it.
Result<CK_C_GetFunctionList> openClient() {
  void* handle = dlopen(clientLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(NewError(fmt::format("p11-kit remoting: {}", dlerror())));
  clientLoaded.store(true);
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  if (get == nullptr) return Fail(NewError(fmt::format("p11-kit remoting: {}", dlerror())));
  return get;
}

// A function list whose calls go to a child running the module; the child
// starts with C_Initialize.
Result<CK_FUNCTION_LIST*> remoteFunctions(const foreignModule& m) {
  static const Result<CK_C_GetFunctionList> client = openClient();
  if (!client) return Fail(client.error());
  // The variable is the one way to tell the client; nothing else in this
  // process reads it.
  static std::mutex mu;
  std::lock_guard lock(mu);
  setenv(addressVariable, remoteCommand(m).c_str(), 1);
  CK_FUNCTION_LIST* functions = nullptr;
  const CK_RV rv = (*client)(&functions);
  unsetenv(addressVariable);
  if (rv != CKR_OK || functions == nullptr) return Fail(CallError("C_GetFunctionList", rv));
  return functions;
}

// The module's file must be there before a process is started for it, and
// be a file: a FIFO would hold the child's loader for good.
Error checkFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return NewError(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return NewError("not a regular file");
  return {};
}

Result<Module> start(const foreignModule& m, CK_FUNCTION_LIST* functions) {
  auto calls = std::make_shared<const Calls>();
  Result<CK_RV> rv = calls->Run<CK_RV>("C_Initialize", [functions, reserved = m.parameters] {
    CK_C_INITIALIZE_ARGS args = initializeArgs(reserved ? reserved->c_str() : nullptr);
    return functions->C_Initialize(&args);
  });
  if (!rv) return Fail(rv.error());
  if (*rv != CKR_OK) return Fail(CallError("C_Initialize", *rv));
  return Module{.name = m.name,
                .path = m.path,
                .functions = functions,
                .softwareStore = false,
                .databases = {},
                .listedIn = m.listedIn,
                .origin = m.origin,
                .calls = std::move(calls)};
}

Error named(const foreignModule& m, const Error& err) {
  return Errorf(err, "pkcs11: module {} ({}): {}", m.name, m.path.empty() ? m.remote : m.path, err.text());
}

}  // namespace

std::vector<Result<Module>> startForeign(const std::vector<foreignModule>& modules) {
  std::vector<Result<Module>> started(modules.size(), Fail(Error()));
  // Every function list first: the environment changes for each, and must
  // not while a child is being started.
  std::vector<CK_FUNCTION_LIST*> functions(modules.size(), nullptr);
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const foreignModule& m = modules[i];
    if (Error err = m.path.empty() ? Error() : checkFile(m.path)) {
      started[i] = Fail(named(m, err));
      continue;
    }
    auto f = remoteFunctions(m);
    if (!f) {
      started[i] = Fail(named(m, f.error()));
      continue;
    }
    functions[i] = *f;
  }
  // Each waits for its own child, so those that hang cost one deadline for
  // them all.
  std::vector<std::thread> starting;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    if (functions[i] == nullptr) continue;
    auto run = [&started, &m = modules[i], i, f = functions[i]] {
      started[i] = start(m, f);
      if (!started[i]) started[i] = Fail(named(m, started[i].error()));
    };
    try {
      starting.emplace_back(run);
    } catch (const std::system_error&) {
      run();
    }
  }
  for (std::thread& t : starting) t.join();
  return started;
}

bool EndWithExit() { return clientLoaded.load() || CallStuck(); }

}  // namespace corvelle::pkcs11
