// The installer's package: the browsers that learn of the host through a
// native messaging manifest (the Chromium family and Firefox), and the
// per-user copy of the host program that the manifests point to.
//
// The portable half: manifest.cpp holds the manifest and each browser's
// rules for reading one, folder.cpp the walk to a folder and the writes
// through it, copy.cpp the program's copy, install.cpp the loops over the
// browsers and the request log's switch. One file a platform knows the
// folders: install_darwin.cpp those under the home folder of a Mac,
// install_linux.cpp the XDG ones. No state is kept: every call works its
// folders out afresh.
//
// Every file is written beside its destination under a temporary name and
// renamed over it, so a run that dies half-way leaves the old file or the new
// one, never a fragment, and a host program that is running keeps its file.
// Errors read "<browser>: <verb> <path>: <reason>", in Portuguese.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvelle::install {

// One browser that reads native messaging manifests.
struct Target {
  std::string Browser;      // display name, for messages
  std::string ManifestDir;  // where this browser looks for host manifests
  std::string RegistryKey;  // empty on this platform; nothing reads it
  // Where the browser looks for the hosts of every user when the user has
  // no manifest of their own; the Debian package writes there. Empty where
  // we know of none.
  std::string SystemManifestDir;
};

// The content of one manifest file; encoded with its members in this order.
// A manifest is for the Chromium family or for Firefox, never both: Firefox
// refuses one that carries "allowed_origins", and the others read nothing
// else.
struct Manifest {
  std::string Name;                            // "name"
  std::string Description;                     // "description"
  std::string Path;                            // "path": the installed host program
  std::string Type;                            // "type"
  std::vector<std::string> AllowedOrigins;     // "allowed_origins", when not for Firefox
  std::vector<std::string> AllowedExtensions;  // "allowed_extensions", when for Firefox
  bool ForFirefox = false;
};

// The name the browser knows the host by; the manifest's file is named
// after it.
inline constexpr const char* hostName = "com.corvelle.host";

// The paths of the manifests written, in target order, and the error that
// stopped the writing. On failure the paths are those written before it.
struct InstallResult {
  std::vector<std::string> Paths;
  Error Err;
};

// The browsers of this platform, in a fixed order, with their manifest
// folders: Google Chrome, Chromium and Microsoft Edge under
// HOME/Library/Application Support on macOS; elsewhere those, Chrome's beta
// and unstable channels, Brave and its beta and nightly channels, and Vivaldi
// under the XDG config folder (CHROME_CONFIG_HOME in its place for Chrome and
// Chromium when set). Fails when a variable it needs cannot give an absolute
// UTF-8 path.
Result<std::vector<Target>> Targets();

// Firefox, whose folder is not among Targets because its manifest differs:
// HOME/.mozilla/native-messaging-hosts, read also by the desktop portal that
// starts hosts for the Snap package, and /usr/lib/mozilla/native-messaging-hosts
// for every user; HOME/Library/Application Support/Mozilla/NativeMessagingHosts
// on macOS. Not the XDG config folder: Firefox reads its manifests from
// HOME/.mozilla even where its profiles live under the config folder.
Result<Target> FirefoxTarget();

// Whether id is a Chromium extension ID: 32 letters from a to p.
bool IsExtensionID(std::string_view id);

// "chrome-extension://<id>/", the origin a manifest allows for the ID.
std::string ExtensionOrigin(std::string_view id);

// The ID of an origin of that exact form with a valid ID, else "": the only
// origins Chromium takes (a wildcard makes it refuse the whole manifest).
std::string ExtensionIDOfOrigin(std::string_view origin);

// Whether id is a Firefox add-on ID, as Firefox checks the IDs of a
// manifest's allowed_extensions: "name@domain" of letters, digits, ".", "_"
// and "-" (the name may be empty), or a UUID in braces; letters of either
// case.
bool IsAddonID(std::string_view id);

// Registers the host at hostPath: every target's folder gets the manifest
// for origins, and Firefox's the manifest for addonIDs. A list left empty
// takes its browsers' manifests away instead, so that after every install
// the manifests say what that install was given, as the lists themselves do
// (no earlier ID stays), and none keeps naming a program that a later
// install moved. Stops at the first failure ("<browser>: <cause>");
// manifests written before it stay. Paths lists the manifests written.
InstallResult Install(const std::string& hostPath, const std::vector<std::string>& origins,
                      const std::vector<std::string>& addonIDs);

// Removes the manifest from every target's folder and Firefox's, going on
// past a failure; a missing manifest, or a folder that cannot hold one (a
// file in its place), is no error. Returns what could not be removed, one
// error a browser ("<browser>: remover <path>: <reason>"); fails only when
// the folders cannot be worked out. The folders themselves stay.
Result<std::vector<Error>> Uninstall();

// The per-user program folder: HOME/Library/Application Support/Corvelle on
// macOS, the XDG data folder's "corvelle" elsewhere.
Result<std::string> BinaryDir();

// The programs the host starts from its own folder; they go wherever it
// goes.
inline constexpr const char* companionPrograms[] = {"corvelle-dialog"};

// Copies the file at source into BinaryDir under the source's own file name,
// and each companion program found beside source beside it (one there that
// the source lacks is removed), and returns the copy's path. Each source is
// read whole before anything is written, so installing from the copy itself
// leaves it unchanged. Every copy gets rwxr-xr-x, whatever a copy already
// there had.
Result<std::string> InstallBinary(const std::string& source);

// Removes BinaryDir with everything in it; a missing folder is no error.
Error RemoveInstalledBinary();

// Whether the program at path was installed by the system for every user
// (the Debian package's /usr/lib/corvelle/corvelle-host): outside HOME,
// owned by root, and neither it nor its folder writable by this user. Such a
// program is registered where it is rather than copied, so that the
// system's updates reach the user.
bool IsSystemProgram(const std::string& path);

// An element of a folder's path that root would walk through into another
// user's reach: a symbolic link, or a folder of another user's.
struct ForeignFolder {
  std::string Folder;
  bool Link = false;
  uid_t Owner = 0;        // when not a link
  std::string OwnerName;  // the owner's login name, or the number
};

// When the process runs as root, the first element, walked from "/"
// without following links, of HOME, the browsers' folders (Firefox's among
// them), the program folder and the log folder, that is a link or belongs
// to someone else: sudo that keeps the user's HOME or XDG folders. Nothing
// otherwise, or when the folders cannot be worked out. Every later write as
// root walks its folder the same way, so a link planted after this check
// is refused too.
std::optional<ForeignFolder> OtherUsersFolder();

// "<folder> e um link simbolico" or "<folder> pertence ao usuario <name>".
std::string DescribeForeignFolder(const ForeignFolder& folder);

// The manifest in the file at path as the Chromium family reads it, or why
// those browsers refuse it ("<path>: <why>"; an unreadable file keeps its
// errno): a JSON object with a valid host name, a non-empty description, an
// absolute path, type "stdio" and allowed_origins a list of
// chrome-extension://<ID>/ origins, none of them a wildcard. Other members
// are ignored.
Result<Manifest> ReadManifest(const std::string& path);

// The manifest in the file at path as Firefox reads it: the same name,
// description, path and type, allowed_extensions a list of add-on IDs with
// at least one, and no other member (as allowed_origins), for Firefox
// refuses the whole file over any of these.
Result<Manifest> ReadFirefoxManifest(const std::string& path);

// A Firefox this user could run, and how it was installed.
struct FirefoxInstall {
  enum class Kind {
    program,  // a firefox or firefox-esr program on the search path: a system package or a tarball
    snap,     // reaches hosts through the desktop portal, which asks the user once
    flatpak,  // reaches hosts only from Firefox 157 on, through a proxy of its own
  };
  Kind How;
  std::string Where;  // the program, or the package's folder
};

// Every kind of Firefox found, each once with the first place it was found:
// a firefox or firefox-esr program in a folder of PATH other than Snap's;
// Snap's /snap/bin/firefox, /var/lib/snapd/snap/bin/firefox or the user's
// HOME/snap/firefox; the Flatpak org.mozilla.firefox in
// /var/lib/flatpak/app or the user's XDG data folder's flatpak/app. On macOS
// Firefox.app in /Applications.
Result<std::vector<FirefoxInstall>> FirefoxInstalls();

// The folders where a Firefox of this user keeps profiles.ini: that of the
// Debian package or a tarball, the XDG config folder's mozilla/firefox
// (profiles made by Firefox 147 and later), and those of the Snap and
// Flatpak packages.
Result<std::vector<std::string>> FirefoxProfileFolders();

// A browser package that runs in a sandbox of its own (Snap, Flatpak) keeps
// its data in a folder of its own under HOME; the sandbox may keep it from
// starting programs outside.
struct SandboxedInstall {
  std::string Browser;  // as in Target
  std::string Kind;     // "Snap" or "Flatpak"
  std::string Dir;      // present when the package is installed for this user
};

// Where the sandboxed packages of this platform's browsers would keep their
// data: none on macOS.
Result<std::vector<SandboxedInstall>> SandboxedInstalls();

// The host's request log is kept in this folder while a marker file there
// exists; the host looks for the marker once at start-up. The XDG config
// folder's "corvelle" on Linux, BinaryDir on macOS.
Result<std::string> LogDir();

// The marker's and the log's names in LogDir; the host uses the same.
inline constexpr const char* logMarkerName = "log-on";
inline constexpr const char* logFileName = "requests.log";

// Creates the marker, and LogDir for it, or removes it; a missing marker is
// no error. The log itself is left for the user to read or send.
Error SetRequestLog(bool on);

// ---------------------------------------------------------------------------
// Package-private: shared by the two halves of the package and its tests,
// and by the Debian package's manifest writer (packaging/), so that the
// manifests it installs read like a per-user install's.

// The manifest's file name in every browser's folder.
inline constexpr const char* manifestFileName = "com.corvelle.host.json";

// The cause of a failed home folder lookup.
inline const Error errHomeNotDefined = NewError("$HOME nao esta definido");

// HOME, or "pasta pessoal: <cause>" when it is unset or empty, not
// absolute, or not UTF-8.
Result<std::string> userHomeDir();

// Why the environment variable's value cannot stand for a folder in a
// manifest ("$NAME nao e um caminho absoluto", "$NAME nao e UTF-8 valido"), or
// no error. The browser resolves nothing against its own working folder, and
// the manifest's JSON carries UTF-8 only.
Error checkPathVariable(std::string_view name, std::string_view value);

// The manifest with the fixed name, description and type.
Manifest newManifest(std::string hostPath, std::vector<std::string> origins);

// Firefox's manifest, with the same name, description and type.
Manifest newFirefoxManifest(std::string hostPath, std::vector<std::string> addonIDs);

// The manifest as written to disk: indented JSON and one line feed.
std::string encodeManifest(const Manifest& manifest);

// Creates folder (with parents) and writes manifest into it; returns the
// file's path. A manifest already there keeps its permission bits.
Result<std::string> writeManifestFile(const std::string& folder, const Manifest& manifest);

// Removes the manifest file in folder, and temporary files left there by an
// interrupted write; a missing file or folder, or a file in the folder's
// place, is no error.
Error removeManifestFile(const std::string& folder);

}  // namespace corvelle::install
