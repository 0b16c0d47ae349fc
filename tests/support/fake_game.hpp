// The fake game of the launch tests: a tiny Java program built at test time, steered by FAKE_GAME.
#pragma once

#include <filesystem>

namespace testutil {

inline const std::filesystem::path kJdk = "/usr/lib/jvm/java-17-openjdk-amd64/bin";
inline const std::filesystem::path kJava = kJdk / "java";

// Its steps, comma-separated in FAKE_GAME, run in order:
//   lines       stdout: "crlf\r\n", an empty line, "bad" 0xFF, "after", then the unterminated "partial";
//               stderr: "err one"
//   report=P    writes P.cmdline (its /proc/self/cmdline), P.env (FAKE_VAR and FAKE_KEEP), P.fds
//               (one line per open descriptor: number and target), then P.done
//   flood=N     stdout: N MiB of "x" in one line, then "\n"
//   cr=N        stdout: N MiB of "\r", then "\n"
//   rows=N      stdout: N lines of 1,000 "y"
//   pid=P       writes its process id to the file P (whole once it is there)
//   say=TEXT    stdout: TEXT and "\n"
//   late=N      leaves a process on its output streams that, once the game has been reaped, writes
//               "late 1" ... "late N" on stdout
//   wait=P      waits until the file P exists (ten minutes at most)
//   exit=N      exits with N
//   sleep       sleeps for ten minutes
//
// The jar, built once per test program.
const std::filesystem::path& game_jar();

}  // namespace testutil
