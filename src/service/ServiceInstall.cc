/*
 * Writes and removes the systemd unit that runs this program. InstallService settles the program
 * path, the root folder (from /RootPath= or the program's own folder), an optional /Source= letter
 * and the keys file. It refuses any path UnitSafePath rejects, builds the text with
 * ServiceUnitText and writes it into the folder UnitFolder picks. UninstallService derives the
 * unit name from the running program's file name, so it removes only the unit of a program
 * installed under that same name. Neither calls systemctl; both print the commands the operator
 * runs next.
 */
#include "service/ServiceInstall.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "util/AtomicFile.h"
#include "util/CommandLine.h"
#include "util/Environment.h"
#include "util/FolderWalk.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/VelmError.h"

namespace velm {

const char kServiceUnitName[] = "XVMRemDist.service";
// The service's description without its final ".": systemd adds dots of its
// own ("Starting ... Remote Distribution...").
const char kServiceDescription[] = "Velmoria Service - Remote Distribution";
// Used only when neither --unit-dir= nor $VELM_SYSTEMD_UNIT_DIR names a folder.
const char kDefaultUnitFolder[] = "/etc/systemd/system/";
// Serves as both User= and Group= in the unit, and as owner and group in the printed chown.
const char kServiceAccount[] = "vmremdist";

namespace {

// Both the credential's name in LoadCredential= and the file name FindOnPath looks for when
// --keys-file= is not given.
const char kKeysCredential[] = "velmoria.keys";
const char kDefaultKeysFile[] = "/etc/velmoria/velmoria.keys";
// The service's own state folder below /var/lib (StateDirectory=); the local
// settings live there instead of a home folder.
const char kStateFolderName[] = "velmoria";

// Paths go into the unit as single words; anything that would need quoting is
// refused rather than guessed at.
bool UnitSafePath(const std::string& path) {
  // An empty or relative path fails, so "srv/velm" and "" both return false before any byte is
  // looked at.
  if (path.empty() || path[0] != '/') return false;
  for (unsigned char c : path) {
    // Bytes at or below the blank cover tab, newline and the other control characters. Bytes above
    // 127, such as UTF-8 letters, pass.
    if (c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == ';') return false;
  }
  return true;
}

// "%" starts a specifier in every directive, "$" a variable in ExecStart.
std::string EscapeSpecifiers(const std::string& text, bool exec_line) {
  std::string out;
  for (char c : text) {
    // A root of "/srv/100%/" goes into the unit as "/srv/100%%/".
    if (c == '%') {
      out += "%%";
    } else if (c == '$' && exec_line) {
      out += "$$";
    } else {
      out += c;
    }
  }
  return out;
}

bool UnderHome(const std::string& path) {
  // Matches at position 0 only, and the trailing slash keeps "/homework/x" from counting as a home
  // path.
  for (const char* prefix : {"/home/", "/root/", "/run/user/"}) {
    if (path.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string AbsolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  // When realpath fails, for example because the file does not exist, the input comes back
  // unchanged. A relative name that cannot be resolved stays relative, and UnitSafePath refuses it
  // later.
  if (realpath(path.c_str(), resolved)) return resolved;
  return path;
}

std::string OptionValue(const std::vector<std::string>& params, const std::string& prefix) {
  for (const std::string& p : params) {
    // The first parameter with the prefix wins. An empty value such as "--unit-dir=" returns ""
    // just like an absent option, so the caller falls back to its next source.
    if (p.rfind(prefix, 0) == 0) return p.substr(prefix.size());
  }
  return "";
}

// The unit runs as its own account, which must exist and own the root.
void ExplainAccount(const std::string& root_folder, std::ostream& out) {
  // Checked on the installing machine and reported as notes only: the install still ends with
  // status 0.
  const struct passwd* pw = getpwnam(kServiceAccount);
  if (!pw) {
    out << "Note: the account \"" << kServiceAccount
        << "\" the service runs as does not exist yet; create it with\n"
        << "  useradd --system --home-dir /var/lib/" << kStateFolderName
        << " --shell /usr/sbin/nologin " << kServiceAccount << "\n";
  }
  struct stat st;
  // Only the owner of the root folder itself is compared. When the account is missing, the chown
  // note is printed as well.
  if (!pw || stat(root_folder.c_str(), &st) != 0 || st.st_uid != pw->pw_uid) {
    out << "Note: the folders the service writes below the root (system/, public/ and\n"
        << "the interface folders) must belong to that account, for example:\n"
        << "  chown -R " << kServiceAccount << ":" << kServiceAccount << " " << root_folder
        << "system " << root_folder << "public\n";
  }
}

}  // namespace

std::string ServiceUnitText(const ServiceUnitSettings& s) {
  // Escaped for an ordinary directive, so only "%" is doubled; this copy feeds ReadWritePaths=.
  const std::string root = EscapeSpecifiers(s.root_folder, false);
  std::string exec =
      EscapeSpecifiers(s.program, true) + " /RootPath=" + EscapeSpecifiers(s.root_folder, true);
  if (!s.source.empty()) exec += " /Source=" + EscapeSpecifiers(s.source, true);
  // ProtectHome=yes would hide home folders entirely; read-only keeps a root or program under
  // /home readable to the service.
  const bool home = UnderHome(s.root_folder) || UnderHome(s.program);
  // A bin folder inside the root would otherwise be writable with the rest of it.
  const std::string bin = ExtractFolder(s.program);
  // A plain text prefix test. Program "/opt/velm/bin/vmremdist" with root "/opt/velm/" counts as
  // in the root and adds a ReadOnlyPaths= line.
  const bool bin_in_root = bin.rfind(s.root_folder, 0) == 0;

  std::string t;
  t +=
      "# Local changes: systemctl edit " + ServiceUnitNameFor(s.program) + " (see vmremdist(8)).\n";
  t += "[Unit]\n";
  t += std::string("Description=") + kServiceDescription + "\n";
  t += "Documentation=man:vmremdist(8)\n";
  t += "After=network-online.target cups.service\n";
  t += "Wants=network-online.target\n";
  t += "\n[Service]\n";
  // With Type=notify, systemd treats the service as started only when notified, and
  // NotifyAccess=main accepts that notice from the main process only.
  t += "Type=notify\n";
  t += "NotifyAccess=main\n";
  t += "ExecStart=" + exec + "\n";
  t += "# Reads the settings, the keys and the job row's parameters again between runs.\n";
  t += "ExecReload=/bin/kill -HUP $MAINPID\n";
  t += std::string("User=") + kServiceAccount + "\n";
  t += std::string("Group=") + kServiceAccount + "\n";
  t += "SyslogIdentifier=" + FileNameOf(s.program) + "\n";
  t += "TimeoutStopSec=30\n";
  t += "# The main loop pings every half of this; a loop stuck longer is restarted.\n";
  t += "WatchdogSec=60\n";
  // Mixed kill mode sends the stop signal to the main process alone, then kills the whole group
  // when the stop timeout runs out.
  t += "KillMode=mixed\n";
  // 78: the installation is unusable, 77: the central server told the
  // service to stop; restarting would change neither.
  t += "Restart=on-failure\n";
  t += "RestartSec=10\n";
  t += "RestartPreventExitStatus=77 78\n";
  t += "# Local settings go to the service's own data folder.\n";
  t += std::string("StateDirectory=") + kStateFolderName + "\n";
  t += "StateDirectoryMode=0750\n";
  // Points the local settings at the folder systemd creates for StateDirectory= under /var/lib.
  t += std::string("Environment=AppData=/var/lib/") + kStateFolderName + "\n";
  t += std::string("LoadCredential=") + kKeysCredential + ":" +
       EscapeSpecifiers(s.keys_file, false) + "\n";
  t += "# The credential is a copy made at start; a reload reads the file itself.\n";
  t += "Environment=VELM_KEYS_FILE=" + EscapeSpecifiers(s.keys_file, false) + "\n";
  t += "UMask=0027\n";
  t += "# Writable: the root's data folders only. Interface folders outside the\n";
  t += "# root need a drop-in with ReadWritePaths= (see vmremdist(8)).\n";
  t += "ProtectSystem=strict\n";
  t += "ReadWritePaths=" + root + "\n";
  if (bin_in_root) t += "ReadOnlyPaths=" + EscapeSpecifiers(bin, false) + "\n";
  t += std::string("ProtectHome=") + (home ? "read-only" : "yes") + "\n";
  t += "PrivateTmp=yes\n";
  t += "PrivateDevices=yes\n";
  t += "PrivateUsers=yes\n";
  t += "ProtectProc=invisible\n";
  t += "ProtectKernelTunables=yes\n";
  t += "ProtectKernelModules=yes\n";
  t += "ProtectKernelLogs=yes\n";
  t += "ProtectControlGroups=yes\n";
  t += "ProtectClock=yes\n";
  t += "ProtectHostname=yes\n";
  t += "NoNewPrivileges=yes\n";
  // Empty values drop every capability from the bounding and ambient sets.
  t += "CapabilityBoundingSet=\n";
  t += "AmbientCapabilities=\n";
  t += "# AF_UNIX: the CUPS scheduler's socket and the journal.\n";
  t += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n";
  t += "RestrictNamespaces=yes\n";
  t += "RestrictRealtime=yes\n";
  t += "RestrictSUIDSGID=yes\n";
  t += "RemoveIPC=yes\n";
  t += "LockPersonality=yes\n";
  t += "MemoryDenyWriteExecute=yes\n";
  t += "SystemCallArchitectures=native\n";
  t += "SystemCallFilter=@system-service\n";
  // The "~" line denies these groups out of the set the line before allows.
  t += "SystemCallFilter=~@privileged @resources\n";
  // A denied system call fails with EPERM instead of ending the process.
  t += "SystemCallErrorNumber=EPERM\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

std::string ServiceUnitNameFor(const std::string& program_file) {
  static const std::string kProgram = "vmremdist";
  const std::string name = FileNameOf(program_file);
  // The unit takes the name's ending: "vmremdist-2" runs as XVMRemDist-2.
  std::string ending = "-" + name;
  // Only a leading program name is cut off. "vmremdist" gives "XVMRemDist.service", while "tool"
  // keeps its whole name and gives "XVMRemDist-tool.service".
  if (name.size() >= kProgram.size() && SameText(name.substr(0, kProgram.size()), kProgram))
    ending = name.substr(kProgram.size());
  for (char c : ending) {
    // A name holding any other character, such as "vmremdist 2", yields "", which both callers
    // refuse.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return "";
  }
  return "XVMRemDist" + ending + ".service";
}

std::string UnitFolder(const std::vector<std::string>& params) {
  // The option comes first, then the environment variable, then the default; an empty value counts
  // as not given.
  std::string folder = OptionValue(params, "--unit-dir=");
  if (folder.empty()) folder = GetEnvVar("VELM_SYSTEMD_UNIT_DIR");
  if (folder.empty()) folder = kDefaultUnitFolder;
  // The trailing slash lets callers append the unit name directly.
  return AddSlash(folder);
}

int InstallService(const std::vector<std::string>& params, std::ostream& out, std::ostream& err) {
  ServiceUnitSettings s;
  s.program = ProgramFile();

  std::string value;
  if (ParamValue("/RootPath=", value)) {
    s.root_folder = AddSlash(Trim(value));
  } else {
    // Without /RootPath=, BinRootFolder derives the root from the program's own folder.
    s.root_folder = BinRootFolder(ProgramFolder());
  }
  if (!s.root_folder.empty() && s.root_folder[0] != '/') {
    s.root_folder = AddSlash(AbsolutePath(s.root_folder));
  }
  // An empty root also ends up here, with status 1.
  if (s.root_folder.empty() || !IsDirectory(s.root_folder)) {
    err << "vmremdist /install: the root folder \"" << s.root_folder
        << "\" does not exist; create it or name it with /RootPath=\n";
    return 1;
  }
  // "/Source=" with no value passes "3"; otherwise only its first character goes on, so
  // "/Source=12" passes "1".
  if (ParamValue("/Source=", value)) s.source = value.empty() ? "3" : value.substr(0, 1);

  s.keys_file = OptionValue(params, "--keys-file=");
  if (s.keys_file.empty()) s.keys_file = FindOnPath(kKeysCredential);
  if (s.keys_file.empty()) s.keys_file = kDefaultKeysFile;
  // Resolved only if the file exists; a relative name left unresolved is refused by the check
  // below.
  s.keys_file = AbsolutePath(s.keys_file);

  // All three paths are checked before anything is written; the first one refused is reported and
  // nothing is created.
  for (const std::string* path : {&s.program, &s.root_folder, &s.keys_file}) {
    if (!UnitSafePath(*path)) {
      err << "vmremdist /install: \"" << *path
          << "\" cannot be written into a unit file (it must be absolute, without blanks, "
             "quotes, backslashes or semicolons)\n";
      return 1;
    }
  }

  const std::string unit_name = ServiceUnitNameFor(s.program);
  if (unit_name.empty()) {
    err << "vmremdist /install: the program name \"" << FileNameOf(s.program)
        << "\" cannot name a unit (letters, digits, \"-\", \"_\" and \".\" only)\n";
    return 1;
  }
  const std::string folder = UnitFolder(params);
  // The unit folder is never created here; a missing folder ends the install with status 1.
  if (!IsDirectory(folder)) {
    err << "vmremdist /install: the unit folder \"" << folder << "\" does not exist\n";
    return 1;
  }
  const std::string unit = folder + unit_name;
  try {
    // The unit folder belongs to root: nothing planted there is written through.
    AtomicFile file(unit, ".tmp", 0644);
    file.Write(ServiceUnitText(s));
    // The mode given at creation is reduced by the process umask; fchmod sets 0644 exactly.
    if (fchmod(file.fd(), 0644) != 0) throw EInOutError(unit, errno);
    file.Commit(AtomicFile::Policy::kReplace);
  } catch (const EInOutError& e) {
    err << "vmremdist /install: cannot write " << unit << ": " << strerror(e.code()) << "\n";
    return 1;
  }

  out << "Wrote " << unit << "\n";
  ExplainAccount(s.root_folder, out);
  if (!FileFound(s.keys_file)) {
    out << "Note: the keys file " << s.keys_file
        << " does not exist yet; the service cannot start without it.\n";
  }
  out << "To start the service now and at every boot:\n"
      << "  systemctl daemon-reload && systemctl enable --now " << unit_name << "\n";
  return 0;
}

int UninstallService(const std::vector<std::string>& params, std::ostream& out, std::ostream& err) {
  // Named from the running program's file, so a renamed program looks for a different unit.
  const std::string unit_name = ServiceUnitNameFor(ProgramFile());
  if (unit_name.empty()) {
    err << "vmremdist /uninstall: the program name cannot name a unit\n";
    return 1;
  }
  const std::string folder = UnitFolder(params);
  const std::string unit = folder + unit_name;
  // The link "systemctl enable" made would dangle once the unit is gone.
  const std::string wanted = folder + "multi-user.target.wants/" + unit_name;
  struct stat st;
  // Only a symbolic link is removed. A failure to unlink it is ignored, and removing the unit goes
  // on.
  if (lstat(wanted.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(wanted.c_str());
  if (unlink(unit.c_str()) != 0) {
    // A unit that is already gone counts as success, so running /uninstall again returns 0.
    if (errno == ENOENT) {
      out << "Not installed: " << unit << " does not exist\n";
      return 0;
    }
    err << "vmremdist /uninstall: cannot remove " << unit << ": " << strerror(errno) << "\n";
    return 1;
  }
  out << "Removed " << unit << "\n"
      << "A service still running keeps running until stopped "
      << "(systemctl stop " << unit_name << "); then:\n"
      << "  systemctl daemon-reload\n";
  return 0;
}

}  // namespace velm
