/*
 * Builds the fake game's jar on first use: the embedded Java source is written to a temporary
 * directory, compiled with the JDK's javac and packed with jar into game.jar, with Game as its
 * entry point. The directory and the jar path are function-local statics, so the build runs once
 * per process and later calls return the same path. A failed compile or pack is reported through
 * gtest expectations rather than thrown.
 */
#include "fake_game.hpp"

#include <gtest/gtest.h>

#include "testutil.hpp"

namespace fs = std::filesystem;

namespace testutil {

namespace {

// Steps from the comma-separated FAKE_GAME list run in order and unknown steps are skipped; with
// FAKE_GAME unset the program runs "exit=0". "lines" writes a lone 0xFF byte, which is not valid
// UTF-8, and ends stdout without a newline. "pid=" writes a .tmp file and then renames it
// atomically, so a reader never sees a partial number. "report=" and "late=" read /proc, so they
// need Linux. "late=" starts a shell that inherits the game's streams and polls /proc/<pid> until
// the game has gone.
constexpr const char* kGameSource = R"(import java.nio.file.*;
import java.io.*;
public class Game {
    public static void main(String[] a) throws Exception {
        String steps = System.getenv("FAKE_GAME");
        if (steps == null) steps = "exit=0";
        for (String step : steps.split(",")) {
            if (step.equals("lines")) {
                System.out.write("crlf\r\n\nbad".getBytes("UTF-8"));
                System.out.write(0xFF);
                System.out.write("\nafter\n".getBytes("UTF-8"));
                System.out.flush();
                System.err.write("err one\n".getBytes("UTF-8"));
                System.err.flush();
                System.out.write("partial".getBytes("UTF-8"));
                System.out.flush();
            } else if (step.startsWith("report=")) {
                String p = step.substring(7);
                Files.write(Path.of(p + ".cmdline"), Files.readAllBytes(Path.of("/proc/self/cmdline")));
                Files.writeString(Path.of(p + ".env"), System.getenv("FAKE_VAR") + "\n" + System.getenv("FAKE_KEEP") + "\n");
                StringBuilder fds = new StringBuilder();
                try (DirectoryStream<Path> dir = Files.newDirectoryStream(Path.of("/proc/self/fd"))) {
                    for (Path fd : dir) {
                        String target = "?";
                        try { target = Files.readSymbolicLink(fd).toString(); } catch (IOException e) {}
                        fds.append(fd.getFileName()).append(' ').append(target).append('\n');
                    }
                }
                Files.writeString(Path.of(p + ".fds"), fds.toString());
                Files.writeString(Path.of(p + ".done"), "");
            } else if (step.startsWith("flood=") || step.startsWith("cr=")) {
                // N MiB of one byte ("x", or "\r") without a line end, then one.
                byte[] block = new byte[1 << 20];
                java.util.Arrays.fill(block, (byte) (step.startsWith("cr=") ? '\r' : 'x'));
                int n = Integer.parseInt(step.substring(step.indexOf('=') + 1));
                for (int i = 0; i < n; ++i) System.out.write(block, 0, block.length);
                System.out.write('\n');
                System.out.flush();
            } else if (step.startsWith("rows=")) {
                byte[] row = new byte[1001];
                java.util.Arrays.fill(row, (byte) 'y');
                row[1000] = '\n';
                int n = Integer.parseInt(step.substring(5));
                for (int i = 0; i < n; ++i) System.out.write(row, 0, row.length);
                System.out.flush();
            } else if (step.startsWith("pid=")) {
                Path p = Path.of(step.substring(4));
                Files.writeString(Path.of(p + ".tmp"), Long.toString(ProcessHandle.current().pid()));
                Files.move(Path.of(p + ".tmp"), p, StandardCopyOption.ATOMIC_MOVE);
            } else if (step.startsWith("say=")) {
                System.out.write((step.substring(4) + "\n").getBytes("UTF-8"));
                System.out.flush();
            } else if (step.startsWith("exit=")) {
                System.exit(Integer.parseInt(step.substring(5)));
            } else if (step.startsWith("late=")) {
                // Left behind on the game's streams: once the game is reaped it writes N more lines.
                String n = step.substring(5);
                long pid = ProcessHandle.current().pid();
                new ProcessBuilder("sh", "-c", "while [ -e /proc/" + pid + " ]; do sleep 0.01; done; i=1; "
                    + "while [ $i -le " + n + " ]; do echo late $i; i=$((i+1)); done").inheritIO().start();
            } else if (step.startsWith("wait=")) {
                // Until the file is there, for ten minutes at most.
                Path p = Path.of(step.substring(5));
                long end = System.currentTimeMillis() + 600000;
                while (!Files.exists(p) && System.currentTimeMillis() < end) Thread.sleep(10);
            } else if (step.equals("sleep")) {
                Thread.sleep(600000);
            }
        }
    }
}
)";

}  // namespace

const fs::path& game_jar() {
    static TempDir dir;
    // The lambda runs once, while the static is first initialised; dir is initialised before it,
    // so the lambda can write under it.
    static fs::path jar = [] {
        fs::path src = dir / "src";
        write_file(src / "Game.java", kGameSource);
        // javac puts Game.class under dir/classes. A non-zero exit fails the current test and
        // shows the compiler's stderr, but the jar step still runs.
        auto c = run({(kJdk / "javac").string(), "-d", (dir / "classes").string(), (src / "Game.java").string()});
        EXPECT_EQ(c.exit_code, 0) << c.err;
        fs::path out = dir / "game.jar";
        // "cfe" creates the file named by out and records Game as its entry point. "-C classes ."
        // changes into the classes directory, so paths in the jar start at the class root.
        auto j = run({(kJdk / "jar").string(), "cfe", out.string(), "Game", "-C", (dir / "classes").string(), "."});
        EXPECT_EQ(j.exit_code, 0) << j.err;
        // The path is returned even if a step failed, so a failed build shows up later as a launch
        // that cannot find a working jar.
        return out;
    }();
    return jar;
}

}  // namespace testutil
