// The set-up scripts (run.sh, scripts/common.sh) as a teacher's machine meets them: the
// commands they drive (apt-get, dpkg-query, systemctl, cmake …) are small stand-ins on PATH
// where a real one would change the machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/single_instance.h"
#include "shell/startup.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::ProcOptions;
using testsupport::ProcResult;
using testsupport::run_process;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// The source tree's path is compiled in through TAVREL_SOURCE_DIR, so the tests find run.sh and
// scripts/common.sh from whatever directory they run in.
const std::string kSource = TAVREL_SOURCE_DIR;

void write_script(const fs::path& p, const std::string& body) {
  testsupport::write_text(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                         fs::perms::others_exec);
}

// Runs `script` in bash after scripts/common.sh, with `env` added.
ProcResult common_sh(const std::string& script, std::map<std::string, std::optional<std::string>> env = {}) {
  ProcOptions o;
  o.env = std::move(env);
  o.timeout_s = 120;
  // After the -c text, "bash" becomes $0 and kSource becomes $1, so the path is not pasted into
  // shell code and may hold spaces. The script runs in the shell that sourced common.sh, so it can
  // call its functions and override its variables, and its last command gives the exit code.
  return run_process({"/bin/bash", "-c", "source \"$1/scripts/common.sh\"\n" + script, "bash", kSource}, o);
}

// 0 when console_running finds a console under the guard name `name` (unset: the built-in one).
int console_running(const std::optional<std::string>& name) {
  // Callers compare with exactly 1 for "no console": another failure, such as 127 for a function
  // that is not found, then does not pass as an answer.
  return common_sh("console_running", {{"TAVREL_INSTANCE_NAME", name}}).exit_code;
}

// Tells a file left alone from one replaced under the same path. A failed stat gives 0, so the
// caller first checks that the file is there.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The sbin directories are added because an ordinary user's PATH may lack them. getcap prints
// nothing for a file without capabilities, so "" stands for no rights.
std::string getcap(const fs::path& p) {
  auto r = run_process({"/bin/sh", "-c", "PATH=\"$PATH:/usr/sbin:/sbin\" getcap \"$1\"", "sh", p.string()});
  return r.out;
}

// Setting file capabilities takes root as well as the tool; without both, the capability checks
// are left out and the rest of the test still runs.
bool has_setcap() {
  return ::geteuid() == 0 && run_process({"/bin/sh", "-c", "PATH=\"$PATH:/usr/sbin:/sbin\" command -v setcap"}).exit_code == 0;
}

}  // namespace

// Each name is asked for three times: before the guard is taken (1), while it is held (0) and
// after its release (1). The guard and the shell function have to derive the same socket name from
// the variable for the middle answer to come out.
TEST(Scripts, TheScriptsFindTheRunningConsoleByItsGuard) {
  // Names as TAVREL_INSTANCE_NAME gives them, one longer than the socket name can hold (cut in
  // the middle of a character).
  std::string long_name;
  // The character takes 3 bytes in UTF-8, so 40 of them make 120 bytes, more than the 108 that a
  // Linux socket address has for its name.
  for (int i = 0; i < 40; ++i) long_name += "名";
  for (const std::string& stem : {std::string("scripts"), std::string("教室 一"), long_name}) {
    const std::string name = stem + "-" + std::to_string(::getpid());
    ScopedEnv e("TAVREL_INSTANCE_NAME", name.c_str());
    EXPECT_EQ(console_running(name), 1) << name;
    {
      // The environment variable set above wins over the constructor's "unused". The inner block
      // ends the guard's life before the last check.
      platform::SingleInstanceGuard guard("unused");
      ASSERT_EQ(guard.acquire(), platform::SingleInstanceGuard::Outcome::Acquired);
      EXPECT_EQ(console_running(name), 0) << name;
      // Dropping the last digit of the pid, as in scripts-1234 to scripts-123, shows that the
      // whole name is compared. The long name is left out: its end lies beyond the cut, so the
      // shortened one could come to the same socket name.
      if (name.size() < 90) {
        EXPECT_EQ(console_running(name.substr(0, name.size() - 1)), 1) << "a shorter name matched";
      }
    }
    EXPECT_EQ(console_running(name), 1) << name;
  }
}

TEST(Scripts, TheScriptsFindTheConsoleUnderItsBuiltInName) {
  // In a network namespace of its own (the guard's socket lives in one), so that no console
  // of this machine takes part.
  if (std::getenv("TAVREL_TEST_OWN_NETNS")) {
    // This branch runs in the child process started below. The variable is unset here so that
    // guard and script both fall back to the built-in name.
    ScopedEnv e("TAVREL_INSTANCE_NAME", nullptr);
    EXPECT_EQ(console_running(std::nullopt), 1);
    platform::SingleInstanceGuard guard(shell::MUTEX_NAME);
    ASSERT_EQ(guard.acquire(), platform::SingleInstanceGuard::Outcome::Acquired);
    EXPECT_EQ(console_running(std::nullopt), 0);
    // Without this return the child would go on to start another copy of itself.
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace of its own)";
  ProcOptions o;
  o.env["TAVREL_TEST_OWN_NETNS"] = "1";
  // The link gives the running test program's full path, whatever the working directory or
  // argv[0].
  const auto self = fs::read_symlink("/proc/self/exe").string();
  auto r = run_process({"/usr/bin/unshare", "--net", self, "--gtest_filter=Scripts.TheScriptsFindTheConsoleUnderItsBuiltInName"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Exit code 0 is not enough: googletest also returns 0 when the test was skipped or the filter
  // matched nothing. The filter repeats this test's name, so renaming the test means changing it
  // there too.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(Scripts, ASecondRunShRefusesBeforeItDoesAnything) {
  TempDir dir;
  const std::string name = "second-run-" + std::to_string(::getpid());
  ScopedEnv e("TAVREL_INSTANCE_NAME", name.c_str());
  platform::SingleInstanceGuard guard("unused");
  // This process plays the first console and holds the guard through both runs of run.sh below.
  ASSERT_EQ(guard.acquire(), platform::SingleInstanceGuard::Outcome::Acquired);
  // Whatever run.sh would start next only leaves its name.
  const auto calls = dir / "calls";
  for (const char* cmd : {"apt-get", "dpkg-query", "sudo", "cmake", "ninja", "Xvfb", "openbox", "trayer", "xprop"})
    write_script(dir / "bin" / cmd, std::string("echo ") + cmd + " >>\"" + calls.string() + "\"\nexit 3\n");
  // An empty entry means DISPLAY is unset. The refusal must be the same with and without a
  // display, so it has to come before any display is set up.
  for (const char* display : {"", ":93"}) {
    ProcOptions o;
    o.env["PATH"] = (dir / "bin").string() + ":" + std::getenv("PATH");
    o.env["BUILD_DIR"] = (dir / "build").string();
    o.env["XDG_DATA_HOME"] = (dir / "data").string();
    o.env["DISPLAY"] = *display ? std::optional<std::string>(display) : std::nullopt;
    auto r = run_process({"/bin/bash", kSource + "/run.sh"}, o);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The whole of stderr is compared, so a further warning or shell error would fail here as
    // well.
    EXPECT_EQ(r.err, "程序已经在运行中！\n") << "DISPLAY=" << display;
    EXPECT_EQ(r.out, "") << "DISPLAY=" << display;
  }
  EXPECT_FALSE(fs::exists(calls)) << testsupport::read_text(calls);
  EXPECT_FALSE(fs::exists(dir / "build"));
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(Scripts, AnUnchangedBuildLeavesTheInstalledExecutableAsItIs) {
  TempDir dir;
  const auto src = dir / "src", build = dir / "build", exe = dir / "data" / "tavrel" / "tavrel";
  // A real but tiny CMake project: one executable to be compared and one data directory, which
  // shows whether the other files are still installed when the executable stays.
  testsupport::write_text(src / "CMakeLists.txt",
                          "cmake_minimum_required(VERSION 3.16)\nproject(tiny C)\nadd_executable(tavrel main.c)\n"
                          "install(TARGETS tavrel RUNTIME DESTINATION .)\ninstall(DIRECTORY ico DESTINATION .)\n");
  // The text lands in a C string literal and in the icon file, so it must hold no quotes or
  // backslashes. A failed ASSERT_EQ leaves the lambda only, not the test.
  auto build_version = [&](const std::string& text) {
    testsupport::write_text(src / "main.c", "#include <stdio.h>\nint main(void) { puts(\"" + text + "\"); return 0; }\n");
    testsupport::write_text(src / "ico" / "1.ico", text);
    auto r = run_process({"/bin/sh", "-c", "cmake -S \"$1\" -B \"$2\" -G Ninja >/dev/null && cmake --build \"$2\" >/dev/null", "sh",
                          src.string(), build.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  };
  std::map<std::string, std::optional<std::string>> env{{"BUILD_DIR", build.string()},
                                                        {"XDG_DATA_HOME", (dir / "data").string()}};
  build_version("first");
  auto r = common_sh("install_program", env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(fs::is_regular_file(exe)) << r.out;
  EXPECT_EQ(testsupport::read_text(exe.parent_path() / "ico" / "1.ico"), "first");
  const bool caps = has_setcap();
  if (caps) {
    ASSERT_EQ(run_process({"/bin/sh", "-c", "PATH=\"$PATH:/usr/sbin:/sbin\" setcap cap_net_bind_service=+ep \"$1\"", "sh",
                           exe.string()}).exit_code,
              0);
  }
  // Taken after setcap, which changes the file's attributes but not its inode.
  const auto before = inode(exe);
  const auto right = getcap(exe);

  // The same build again: the file stays, its right with it.
  build_version("first");
  // main.c was written anew with the same text, so Ninja sees a newer time and builds again. The
  // executable must stay because its content is equal, not because nothing was rebuilt.
  r = common_sh("install_program", env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Capabilities belong to the inode, so a fresh copy would lose them even with the same bytes.
  EXPECT_EQ(inode(exe), before) << "the unchanged build was installed again";
  EXPECT_EQ(getcap(exe), right);
  EXPECT_NE(r.out.find("the executable is this build already and stays as it is"), std::string::npos) << r.out;

  // A new build replaces it and says what the old one had.
  build_version("second");
  r = common_sh("install_program", env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Overwriting the old file in place would keep the number and fail here.
  EXPECT_NE(inode(exe), before);
  EXPECT_EQ(run_process({exe.string()}).out, "second\n");
  EXPECT_EQ(testsupport::read_text(exe.parent_path() / "ico" / "1.ico"), "second");
  if (caps) {
    EXPECT_NE(r.out.find("had the right to bind port 808 (cap_net_bind_service=ep)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sudo setcap cap_net_bind_service=+ep " + exe.string()), std::string::npos) << r.out;
    // The new file starts without the right: the script prints the setcap command for the teacher
    // and does not run it.
    EXPECT_EQ(getcap(exe), "");
  }
  // rfind with position 0 tests for a prefix; no temporary .install- entry may be left beside the
  // program.
  for (auto& e : fs::directory_iterator(exe.parent_path()))
    EXPECT_EQ(e.path().filename().string().rfind(".install-", 0), std::string::npos) << "left " << e.path();
}

namespace {

// One machine for ensure_packages: which nginx packages dpkg has and how (before the set-up),
// whether systemd runs, the unit files and init script that are there, and the unit a running
// systemd loads. The package's install (the apt-get stand-in) adds its unit in /lib and its init
// script and enables and starts the service, as Debian's does.
struct NginxCase {
  const char* what;
  // A status such as "deinstall ok config-files" means removed with its settings kept, which
  // counts as not installed.
  const char* dpkg_before;  // the status of nginx and nginx-common, "" for none
  bool systemd;
  std::vector<std::string> files_before;  // under the machine's root
  const char* loaded_unit;                // what a running systemd says
  // The expected outcome. When false, the service must stay enabled and active and the output must
  // carry a note about it.
  bool disabled;                          // stopped and disabled by the set-up
};

}  // namespace

TEST(Scripts, OnlyAnNginxThatTheSetUpInstalledIsStoppedAndDisabled) {
  // Two things keep the service running: nginx was installed before, or a unit of the teacher's
  // own is in /etc/systemd/system. A leftover init script does not count as the teacher's.
  const std::vector<NginxCase> cases = {
      {"installed before", "install ok installed", true, {}, "/lib/systemd/system/nginx.service", false},
      {"a removed package's init script is left", "deinstall ok config-files", false, {"etc/init.d/nginx"}, "", true},
      {"the teacher's own unit, systemd runs", "", true, {"etc/systemd/system/nginx.service"},
       "/etc/systemd/system/nginx.service", false},
      {"the teacher's own unit, no systemd", "", false, {"etc/systemd/system/nginx.service"}, "", false},
      {"new, systemd runs", "", true, {}, "/usr/lib/systemd/system/nginx.service", true},
      {"new, no systemd", "", false, {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto root = dir / "root", state = dir / "state", bin = dir / "bin";
    const std::string S = state.string(), R = root.string();
    fs::create_directories(state / "pkg");
    fs::create_directories(dir / "top" / "scripts");
    testsupport::write_text(dir / "top" / "scripts" / "list.txt", "# the test packages\nnginx\n");
    for (const char* pkg : {"nginx", "nginx-common"})
      if (*c.dpkg_before) testsupport::write_text(state / "pkg" / pkg, c.dpkg_before);
    for (const auto& f : c.files_before) write_script(root / f, "exit 0\n");
    // This directory exists on a machine booted with systemd and is the usual sign of it.
    if (c.systemd) fs::create_directories(root / "run/systemd/system");
    if (std::string(c.dpkg_before) == "install ok installed") {
      testsupport::write_text(state / "enabled", "");
      testsupport::write_text(state / "active", "");
    }
    testsupport::write_text(state / "unit", c.loaded_unit);
    // With a format alone, -W prints "ii" for each installed package; with a package as third
    // argument it prints that package's status, and fails if there is none. -S names nginx-common
    // as the owner of whatever path is asked for, once that package is installed.
    write_script(bin / "dpkg-query",
                 "S=" + S + "\n"
                 "case \"$1\" in\n"
                 "  -S) [ \"$(cat $S/pkg/nginx-common 2>/dev/null)\" = 'install ok installed' ] && echo \"nginx-common: $2\" ;;\n"
                 "  -W) [ $# -eq 2 ] && { for f in $S/pkg/*; do [ \"$(cat $f)\" = 'install ok installed' ] && echo ii; done; exit 0; }\n"
                 "      [ -f $S/pkg/$3 ] && cat $S/pkg/$3 ;;\n"
                 "esac\n");
    // An install changes the state that dpkg-query and systemctl then report, so what was there
    // before must be looked up first. The generated init script gets the state path through
    // printf's three %s, while its own $1 stays unexpanded. Other subcommands are just logged.
    write_script(bin / "apt-get",
                 "S=" + S + " R=" + R + "\n"
                 "echo \"apt-get $*\" >>$S/calls\n"
                 "case \" $* \" in *' install '*)\n"
                 "  for p in nginx nginx-common; do echo 'install ok installed' >$S/pkg/$p; done\n"
                 "  mkdir -p $R/lib/systemd/system $R/etc/init.d\n"
                 "  : >$R/lib/systemd/system/nginx.service\n"
                 "  printf '#!/bin/sh\\necho \"init.d $1\" >>%s/calls\\n"
                 "case $1 in stop) rm -f %s/active ;; status) [ -e %s/active ] ;; esac\\n' $S $S $S >$R/etc/init.d/nginx\n"
                 "  chmod 755 $R/etc/init.d/nginx\n"
                 "  : >$S/enabled; : >$S/active\n"
                 "  echo 'Setting up nginx (1.22.1-9) ...'\n"
                 "  echo 'debconf: delaying package configuration, since apt-utils is not installed' >&2 ;;\n"
                 "esac\n");
    // Only "disable --now" also stops the service; a plain "disable" leaves "active" in place.
    write_script(bin / "systemctl",
                 "S=" + S + "\n"
                 "echo \"systemctl $*\" >>$S/calls\n"
                 "case \"$1\" in\n"
                 "  show) cat $S/unit; echo ;;\n"
                 "  is-enabled) [ -e $S/enabled ] ;;\n"
                 "  is-active) [ -e $S/active ] ;;\n"
                 "  disable) rm -f $S/enabled; [ \"$2\" = --now ] && rm -f $S/active; exit 0 ;;\n"
                 "esac\n");
    write_script(bin / "update-rc.d", "echo \"update-rc.d $*\" >>" + S + "/calls\n");
    write_script(bin / "sudo", "exec \"$@\"\n");
    // TOP and SYS_ROOT are set after common.sh is sourced, so they replace any values it gave them
    // and point the function at the test's package list and machine root.
    auto r = common_sh("TOP=\"" + (dir / "top").string() + "\" SYS_ROOT=\"" + R + "\"\nensure_packages list.txt",
                       {{"PATH", bin.string() + ":" + std::getenv("PATH")}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string calls = fs::exists(state / "calls") ? testsupport::read_text(state / "calls") : "";
    const bool installs = std::string(c.dpkg_before) != "install ok installed";
    EXPECT_EQ(calls.find("apt-get install") != std::string::npos, installs) << calls;
    if (installs) {
      EXPECT_NE(r.out.find("Setting up nginx"), std::string::npos) << "apt's progress is not shown:\n" << r.out;
    }
    EXPECT_EQ((r.out + r.err).find("debconf: delaying"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(calls.find("disable") != std::string::npos, c.disabled) << calls;
    if (c.disabled) {
      EXPECT_NE(r.out.find("==> Stopped and disabled the nginx system service"), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(state / "enabled") || fs::exists(state / "active")) << calls;
      EXPECT_NE(calls.find(c.systemd ? "systemctl disable --now nginx" : "init.d stop"), std::string::npos) << calls;
    } else {
      EXPECT_NE(r.out.find("==> Note: nginx runs or starts at boot"), std::string::npos) << r.out;
      EXPECT_TRUE(fs::exists(state / "enabled") && fs::exists(state / "active"));
    }
  }
}
