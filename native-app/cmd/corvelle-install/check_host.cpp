// The host's checks: started as a browser starts it, asked for its version,
// and run in its diagnostic mode.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child.h"
#include "install/fs.h"
#include "report.h"

namespace corvelle::installer {
namespace {

using namespace std::chrono_literals;

// What a browser waits for before it gives up on a host.
constexpr auto versionLimit = 5s;
// Loading every token module can take a while with a slow card reader.
constexpr auto diagnosisLimit = 30s;
// A host whose input closes ends at once; the browser kills it 2 s later.
constexpr auto exitLimit = 2s;
constexpr std::string_view versionNonce = "corvelle-install-check";

// Text a program wrote, on one line.
std::string oneLine(std::string_view text) {
  std::string line;
  for (char c : text) line += c == '\n' ? ' ' : c;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string stderrNote(const child& c) {
  const std::string text = oneLine(c.err());
  return text.empty() ? "" : fmt::format("; saida de erro: {}", text);
}

// One frame as the browser writes it: the length in native byte order.
std::string frame(std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string bytes(sizeof length, '\0');
  std::memcpy(bytes.data(), &length, sizeof length);
  return bytes.append(payload);
}

// The payload of the first frame in out, once it is whole.
std::optional<std::string> firstFrame(const std::string& out) {
  std::uint32_t length = 0;
  if (out.size() < sizeof length) return std::nullopt;
  std::memcpy(&length, out.data(), sizeof length);
  if (out.size() - sizeof length < length) return std::nullopt;
  return out.substr(sizeof length, length);
}

// The host's version from its answer to our VERSION, or nothing when the
// answer is not one.
std::optional<std::string> answeredVersion(const std::string& payload) {
  const nlohmann::json answer = nlohmann::json::parse(payload, nullptr, false);
  auto text = [&](const char* member) {
    const auto it = answer.is_object() ? answer.find(member) : answer.end();
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("nonce") != versionNonce || text("result") != "ok") return std::nullopt;
  return text("host_version");
}

}  // namespace

// Starts the host as a browser does and asks for its version: the version
// when it answered in time.
std::optional<std::string> checkVersion(report& r, const std::string& program, const std::string& origin) {
  const Clock::time_point start = Clock::now();
  Result<std::unique_ptr<child>> started = child::Start({program, origin});
  if (!started) {
    r.add(weight::error, "host {}: nao pode ser iniciado: {}", program, started.error());
    return std::nullopt;
  }
  child& host = **started;
  // A host that has gone before reading shows in what follows.
  (void)host.Write(frame(fmt::format(R"({{"type":"VERSION","nonce":"{}"}})", versionNonce)));
  const bool inTime =
      host.Read(start + versionLimit, [](const std::string& out) { return firstFrame(out).has_value(); });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const std::optional<std::string> payload = firstFrame(host.out());
  if (!payload) {
    if (!inTime) {
      r.add(weight::error, "host {}: nao respondeu VERSION em {} s{}", program, versionLimit.count(), stderrNote(host));
    } else {
      const std::optional<std::string> ended = host.Wait(Clock::now() + exitLimit);
      r.add(weight::error, "host {}: terminou sem responder VERSION ({}){}", program, ended.value_or("ainda rodando"),
            stderrNote(host));
    }
    return std::nullopt;
  }
  const std::optional<std::string> version = answeredVersion(*payload);
  if (!version) {
    r.add(weight::error, "host {}: resposta inesperada a VERSION: {}", program, oneLine(*payload));
    return std::nullopt;
  }
  r.add(weight::ok, "host {}: respondeu VERSION em {} ms (versao {})", program, took.count(), *version);
  host.CloseInput();
  if (!host.Wait(Clock::now() + exitLimit)) {
    r.add(weight::warning, "host {}: continuou rodando depois que a entrada fechou", program);
  }
  return version;
}

// Runs the host's diagnostic mode and passes its lines on. False when the
// diagnosis died or did not finish.
bool checkDiagnosis(report& r, const std::string& program) {
  Result<std::unique_ptr<child>> started = child::Start({program, "--diagnose"});
  if (!started) {
    r.add(weight::warning, "host {}: diagnostico nao pode ser iniciado: {}", program, started.error());
    return true;
  }
  child& host = **started;
  // A host without a diagnostic mode takes the flag for an origin, finds
  // its input closed and ends without a word.
  host.CloseInput();
  if (!host.Read(Clock::now() + diagnosisLimit, [](const std::string&) { return false; })) {
    // The request that lists certificates walks the same modules: it would
    // hang or die where the diagnosis did.
    r.add(weight::error, "host {}: diagnostico nao terminou em {} s", program, diagnosisLimit.count());
    return false;
  }
  const std::string ended = host.Wait(Clock::now() + exitLimit).value_or("ainda rodando");
  const bool died = ended != "status 0";
  if (host.out().empty()) {
    r.add(died ? weight::error : weight::warning, "host {}: nao fez diagnostico ({}){}", program, ended,
          stderrNote(host));
    return !died;
  }
  r.add(weight::info, "o que o host encontra:");
  std::string_view out = host.out();
  while (!out.empty()) {
    const std::size_t end = std::min(out.find('\n'), out.size());
    if (end > 0) r.host(out.substr(0, end));
    out.remove_prefix(std::min(end + 1, out.size()));
  }
  // A token module that brings the diagnosis down brings down the listing
  // of certificates too.
  if (died) {
    r.add(weight::error, "host {}: diagnostico terminou com {}{}", program, ended, stderrNote(host));
  }
  return !died;
}

namespace {

// The parts of a version ("0.10.2" gives 0, 10, 2); text that is not a
// number counts as 0.
std::vector<long> versionParts(std::string_view version) {
  std::vector<long> parts;
  for (std::size_t start = 0; start <= version.size();) {
    const std::size_t dot = std::min(version.find('.', start), version.size());
    parts.push_back(std::strtol(std::string(version.substr(start, dot - start)).c_str(), nullptr, 10));
    start = dot + 1;
  }
  return parts;
}

// The host of every user, where the system has one: the program of the
// first valid manifest in the browsers' system folders.
std::string systemProgram(const std::vector<install::Target>& targets) {
  for (const install::Target& t : targets) {
    if (t.SystemManifestDir.empty()) continue;
    Result<install::Manifest> m =
        install::ReadManifest(install::JoinPath({t.SystemManifestDir, install::manifestFileName}));
    if (m && programProblem(m->Path).empty()) return m->Path;
  }
  return "";
}

}  // namespace

// A user's own registration shadows the system's: a copy made before the
// system's host was last updated keeps the user on the old version.
void checkShadowedSystemHost(report& r, const std::vector<install::Target>& targets, const std::string& program,
                             const std::string& version, const std::string& origin) {
  const std::string system = systemProgram(targets);
  if (system.empty() || system == program) return;
  report quiet(false);
  const std::optional<std::string> systemVersion = checkVersion(quiet, system, origin);
  if (!systemVersion || versionParts(version) >= versionParts(*systemVersion)) return;
  r.add(weight::warning,
        "host {} (versao {}) e mais antigo que o do sistema, {} (versao {}); registre o do sistema com "
        "corvelle-install --host-path {} --extension-id ...",
        program, version, system, *systemVersion, system);
}

void checkCompanions(report& r, const std::string& program) {
  for (const char* companion : install::companionPrograms) {
    const std::string beside = install::JoinPath({install::DirPath(program), companion});
    if (programProblem(beside).empty()) {
      r.add(weight::ok, "{} ao lado do host: {}", companion, beside);
    } else {
      r.add(weight::info, "{} nao esta ao lado do host ({}: {})", companion, beside, programProblem(beside));
    }
  }
}

}  // namespace corvelle::installer
