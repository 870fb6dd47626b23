// The manifest and each browser's rules for it: what we write, and how the
// Chromium family and Firefox read a manifest, refusing the whole file over
// one member they cannot accept.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "install/folder.h"
#include "install/install.h"

namespace corvelle::install {
namespace {

// Chromium's rule for a host's name: lower-case letters, digits, "_" and
// ".", with no dot at either end and never two together.
bool isChromiumHostName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos) {
    return false;
  }
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'; });
}

// Firefox's: words of letters, digits and "_", joined by single dots.
bool isFirefoxHostName(std::string_view name) {
  auto wordChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos) {
    return false;
  }
  return std::ranges::all_of(name, [&](char c) { return wordChar(c) || c == '.'; });
}

Error memberError(std::string_view text) { return NewError(std::string(text)); }

// A manifest member that must be a string.
Result<std::string> stringMember(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) {
    return Fail(memberError(fmt::format("\"{}\" falta ou nao e texto", name)));
  }
  return it->get<std::string>();
}

Result<std::vector<std::string>> stringListMember(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  auto fail = [&] { return Fail(memberError(fmt::format("\"{}\" falta ou nao e uma lista de textos", name))); };
  if (it == doc.end() || !it->is_array()) return fail();
  std::vector<std::string> list;
  for (const nlohmann::json& entry : *it) {
    if (!entry.is_string()) return fail();
    list.push_back(entry.get<std::string>());
  }
  return list;
}

// The manifest's JSON object, or why the text is none.
Result<nlohmann::json> parseManifest(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(memberError(fmt::format("nao e JSON valido (erro no byte {})", e.byte)));
  }
  if (!doc.is_object()) return Fail(memberError("nao e um objeto JSON"));
  return doc;
}

// The members both families read alike: name (checked by isName), a
// description that is a non-empty string, an absolute path (the browser
// resolves nothing against its own working folder) and type "stdio", the
// only one for messaging.
Result<Manifest> commonMembers(const nlohmann::json& doc, bool (*isName)(std::string_view)) {
  Manifest m;
  for (auto [member, name] : {std::pair{&m.Name, "name"}, std::pair{&m.Description, "description"},
                              std::pair{&m.Path, "path"}, std::pair{&m.Type, "type"}}) {
    Result<std::string> value = stringMember(doc, name);
    if (!value) return Fail(value.error());
    *member = std::move(*value);
  }
  if (!isName(m.Name)) return Fail(memberError(fmt::format("\"name\" \"{}\" nao e um nome de host valido", m.Name)));
  if (m.Description.empty()) return Fail(memberError("\"description\" esta vazio"));
  if (!m.Path.starts_with('/'))
    return Fail(memberError(fmt::format("\"path\" \"{}\" nao e um caminho absoluto", m.Path)));
  if (m.Type != "stdio") return Fail(memberError(fmt::format("\"type\" e \"{}\", deveria ser \"stdio\"", m.Type)));
  return m;
}

constexpr std::string_view originScheme = "chrome-extension://";

// Chromium refuses the whole manifest over one origin it cannot take, a
// wildcard among them: the origins the installer writes, and no others.
Result<Manifest> decodeManifest(const std::string& text) {
  Result<nlohmann::json> doc = parseManifest(text);
  if (!doc) return Fail(doc.error());
  Result<Manifest> m = commonMembers(*doc, isChromiumHostName);
  if (!m) return m;
  Result<std::vector<std::string>> origins = stringListMember(*doc, "allowed_origins");
  if (!origins) return Fail(origins.error());
  for (const std::string& origin : *origins) {
    if (ExtensionIDOfOrigin(origin).empty()) {
      return Fail(memberError(fmt::format(
          "\"allowed_origins\": \"{}\" nao e uma origem chrome-extension://<ID>/ (ID de 32 letras de a a p, sem "
          "curingas)",
          origin)));
    }
  }
  m->AllowedOrigins = std::move(*origins);
  return m;
}

// Firefox checks a manifest against a schema that knows five members and
// no others.
Result<Manifest> decodeFirefoxManifest(const std::string& text) {
  Result<nlohmann::json> doc = parseManifest(text);
  if (!doc) return Fail(doc.error());
  static constexpr std::string_view known[] = {"name", "description", "path", "type", "allowed_extensions"};
  for (const auto& member : doc->items()) {
    if (std::ranges::find(known, member.key()) == std::end(known)) {
      return Fail(memberError(fmt::format("membro inesperado \"{}\"", member.key())));
    }
  }
  Result<Manifest> m = commonMembers(*doc, isFirefoxHostName);
  if (!m) return m;
  Result<std::vector<std::string>> ids = stringListMember(*doc, "allowed_extensions");
  if (!ids) return Fail(ids.error());
  if (ids->empty()) return Fail(memberError("\"allowed_extensions\" esta vazio"));
  for (const std::string& id : *ids) {
    if (!IsAddonID(id)) {
      return Fail(memberError(fmt::format("\"allowed_extensions\": \"{}\" nao e um ID de extensao do Firefox", id)));
    }
  }
  m->AllowedExtensions = std::move(*ids);
  m->ForFirefox = true;
  return m;
}

// The manifest in the file at path, decoded by decode: "<path>: <why>".
Result<Manifest> readManifestWith(const std::string& path, Result<Manifest> (*decode)(const std::string&)) {
  Result<std::string> text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  Result<Manifest> manifest = decode(*text);
  if (!manifest) return Fail(Errorf(manifest.error(), "{}: {}", path, manifest.error().text()));
  return manifest;
}

}  // namespace

Manifest newManifest(std::string hostPath, std::vector<std::string> origins) {
  return Manifest{
      .Name = hostName,
      .Description = "Corvelle - assinatura digital local de documentos",
      .Path = std::move(hostPath),
      .Type = "stdio",
      .AllowedOrigins = std::move(origins),
      .AllowedExtensions = {},
      .ForFirefox = false,
  };
}

Manifest newFirefoxManifest(std::string hostPath, std::vector<std::string> addonIDs) {
  Manifest m = newManifest(std::move(hostPath), {});
  m.AllowedExtensions = std::move(addonIDs);
  m.ForFirefox = true;
  return m;
}

bool IsExtensionID(std::string_view id) {
  return id.size() == 32 && std::ranges::all_of(id, [](char c) { return c >= 'a' && c <= 'p'; });
}

std::string ExtensionOrigin(std::string_view id) { return fmt::format("{}{}/", originScheme, id); }

std::string ExtensionIDOfOrigin(std::string_view origin) {
  if (!origin.starts_with(originScheme) || !origin.ends_with('/')) return "";
  const std::string_view id = origin.substr(originScheme.size(), origin.size() - originScheme.size() - 1);
  return IsExtensionID(id) ? std::string(id) : "";
}

bool IsAddonID(std::string_view id) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (id.starts_with('{')) {
    constexpr std::string_view uuid = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    return std::ranges::equal(id, uuid, [&](char c, char shape) { return shape == 'x' ? hex(c) : c == shape; });
  }
  auto word = [&](std::string_view part) {
    return std::ranges::all_of(part, [&](char c) { return digit(c) || letter(c) || c == '.' || c == '_' || c == '-'; });
  };
  const std::size_t at = id.find('@');
  return at != std::string_view::npos && at + 1 < id.size() && word(id.substr(0, at)) && word(id.substr(at + 1));
}

std::string encodeManifest(const Manifest& manifest) {
  nlohmann::ordered_json doc;
  doc["name"] = manifest.Name;
  doc["description"] = manifest.Description;
  doc["path"] = manifest.Path;
  doc["type"] = manifest.Type;
  if (manifest.ForFirefox) {
    doc["allowed_extensions"] = manifest.AllowedExtensions;
  } else {
    doc["allowed_origins"] = manifest.AllowedOrigins;
  }
  // Bytes that are not UTF-8 become U+FFFD, as in every JSON text we write.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<Manifest> ReadManifest(const std::string& path) { return readManifestWith(path, decodeManifest); }

Result<Manifest> ReadFirefoxManifest(const std::string& path) { return readManifestWith(path, decodeFirefoxManifest); }

}  // namespace corvelle::install
