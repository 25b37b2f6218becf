#!/usr/bin/env python3
"""Randomized fault injection for --resume and --follow.

A mailer's log is written in random slices (cut anywhere, long lines, registrations inside long
lines, CR LF and LF); a follower and plain --resume runs are started, killed (SIGKILL) or stopped
(SIGTERM) at random moments; the log is rotated at random moments, as often as the dice say
between two runs, by one scheme of logrotate's:

  rename         NAME.1, NAME.2, ...: the older ones shifted up, the mailer writing on to the
                 renamed file for a while
  dateext        NAME-YYYYMMDD
  compress       renamed, then gzipped at once (NAME.1.gz) once the mailer has let it go
  delaycompress  renamed; gzipped when it becomes NAME.2
  copytruncate   copied to NAME.1 (the older ones shifted up), the log truncated
  mixed          rename or copytruncate at random

Half the seeds begin every generation with the same banner line, so that generations share
their first bytes. A last --resume run ends it; the output folder must equal one plain run over
the generations concatenated, byte for byte: all of them from the one that the first run to save a
state opened, as a run without a state reads the log itself from its start and leaves to the
operator what was rotated before.

    fuzz/resume_kills.py --tool build/vorpalog --seeds 1-50 [--scheme all] [--window-runs]
                         [--midline-copy] [--rotate-outputs]

--window-runs also starts runs while the renamed log is still written and the new one is empty;
--midline-copy lets copy-and-truncate happen inside a line. Both are harsher than the fair
default. --rotate-outputs also renames the split logs now and then (NAME.1, NAME.2, ...), and
half the time sends the follower SIGHUP; the split logs are then compared with their rotated
copies before them, oldest first. Exit status 1 when a seed failed; its folder is kept, with the
state and the files each run started from (stateNNN, filesNNN, beside its consoleNNN).
"""
import argparse
import datetime
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import re
import tempfile
import time

# What the mailer writes first into every log it opens: generations that begin alike.
BANNER = b"17.12.26 10:00 [1] Vorpa 0.9.3 up, loglevel 5\r\n"
SCHEMES = ["rename", "dateext", "compress", "delaycompress", "copytruncate", "mixed"]


def mailer_stream(rnd: random.Random, lines: int) -> bytes:
    out = []
    ident = lambda: str(100 + rnd.randrange(12))
    for i in range(lines):
        roll = rnd.randrange(100)
        line = "17.12.26 10:%02d " % (10 + i % 50)
        if roll < 8:
            line += "[1] started %s #%d, id=%s" % (rnd.choice(["client", "server"]), rnd.randrange(6),
                                                  ident())
        elif roll < 9:
            # a registration whose line is long: learned from its first piece
            line += "[7] started %s #%d, id=%s %s" % (rnd.choice(["client", "server"]),
                                                     rnd.randrange(6), ident(),
                                                     "r" * rnd.randrange(5000, 400000))
        elif roll < 65:
            line += "[%s] line %d%s" % (ident(), i, "." * rnd.randrange(80))
        elif roll < 72:
            line += "[main] no number %d" % i  # keeps the id of the line before
        elif roll < 84:
            line += "[7] unclaimed %d" % i
        elif roll < 88:
            line += "no brackets %d" % i
        elif roll < 90:
            line += "[%s] long %d %s" % (ident(), i, chr(97 + i % 26) * rnd.randrange(100000, 400000))
        elif roll < 92:
            line += "[%s] mid %d %s" % (ident(), i, "m" * rnd.randrange(4000, 9000))
        else:
            line += "[%s] call %d" % (ident(), i)
        out.append(line.encode() + (b"\r\n" if rnd.randrange(3) == 0 else b"\n"))
    return b"".join(out)


def split_logs(folder):
    files = {}
    for name in os.listdir(folder):
        if name.startswith("vorpa") and name.endswith(".log"):
            with open(os.path.join(folder, name), "rb") as f:
                files[name] = f.read()
    return files


def split_logs_rotated(folder):
    """Each split log with its rotated copies NAME.k before it, the highest k first."""
    parts = {}
    for name in os.listdir(folder):
        m = re.match(r"(vorpa.*\.log)(?:\.(\d+))?$", name)
        if m:
            with open(os.path.join(folder, name), "rb") as f:
                parts.setdefault(m.group(1), []).append((int(m.group(2) or 0), f.read()))
    return {name: b"".join(data for _, data in sorted(gens, key=lambda g: -g[0]))
            for name, gens in parts.items()}


def compare(got, want):
    problems = []
    for name in sorted(set(got) | set(want)):
        a, b = got.get(name), want.get(name)
        if a == b:
            continue
        if a is None or b is None:
            problems.append("%s %s" % (name, "missing" if a is None else "extra"))
            continue
        at = 0
        n = min(len(a), len(b))
        while at < n and a[at] == b[at]:
            at += 1
        problems.append("%s differs from byte %d (%d bytes, want %d): got %r want %r" % (
            name, at, len(a), len(b), a[max(0, at - 40):at + 40], b[max(0, at - 40):at + 40]))
    return problems


class Seed:
    def __init__(self, tool, seed, root, scheme, window_runs, midline_copy, verbose):
        self.tool = tool
        self.rnd = random.Random(seed)
        self.scheme = scheme
        self.same_start = self.rnd.randrange(2) == 0
        self.dates = 0
        self.renamed = None
        self.root = root
        self.window_runs = window_runs
        self.midline_copy = midline_copy
        self.verbose = verbose
        self.out = os.path.join(root, "out")
        self.log = os.path.join(root, "vorpa.log")
        os.makedirs(self.out)
        self.stream = mailer_stream(self.rnd, self.rnd.randrange(300, 900))
        self.written = 0
        self.produced = bytearray()  # every byte written to any generation, in order
        self.gen_start = 0       # where the log the name leads to began in the stream
        self.gen_begins = 0      # the same, in the bytes produced (banners too)
        self.opened_in_window = []  # runs that opened the new log while it was still empty
        self.reference_from = None  # where the generation the first state was made of began
        self.mailer_fd = None    # the file the mailer writes (the renamed one in a window)
        self.window = False      # renamed; the mailer writes the old file, the new one is empty
        self.follower = None
        self.runner = None
        self.consoles = 0
        self.events = []
        self.bad = []
        self.rotate_outputs = False

    def note(self, text):
        size = os.path.getsize(self.log) if os.path.exists(self.log) else -1
        self.events.append("%.2f %s [written %d, log %d, rotated %s]" % (
            time.monotonic() - self.t0, text, len(self.produced), size,
            ",".join(self.generations())))
        with open(os.path.join(self.root, "events.txt"), "a") as f:
            f.write(self.events[-1] + "\n")
        if self.verbose:
            print(self.events[-1], flush=True)

    def snapshot(self, number):
        """What a run starts from, kept beside its console: the state and the files it may read
        (identity, times, size, and a hash of what each holds), to replay a failure by hand."""
        state = os.path.join(self.out, "vorpalog.state")
        if os.path.exists(state):
            shutil.copyfile(state, os.path.join(self.root, "state%03d" % number))
        lines = []
        for name in sorted(os.listdir(self.root)):
            if not name.startswith("vorpa.log"):
                continue
            path = os.path.join(self.root, name)
            try:
                st = os.stat(path)
                with open(path, "rb") as f:
                    data = f.read()
                if name.endswith(".gz"):
                    data = subprocess.run(["gzip", "-dc"], input=data, capture_output=True).stdout
            except OSError:
                continue
            lines.append("%s dev %d ino %d mtime %d ctime %d size %d content %d %s" % (
                name, st.st_dev, st.st_ino, st.st_mtime_ns, st.st_ctime_ns, st.st_size,
                len(data), hashlib.sha1(data).hexdigest()[:16]))
        with open(os.path.join(self.root, "files%03d" % number), "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self, args):
        self.consoles += 1
        self.snapshot(self.consoles)
        console = os.path.join(self.root, "console%03d" % self.consoles)
        with open(console, "wb") as c:
            p = subprocess.Popen([self.tool] + args + [self.log], cwd=self.out, stdout=c,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        p.console = console
        p.args = args
        # Where the generation this run opens begins in the bytes produced: the first run that
        # saves a state reads from there. In a window the new log has no bytes yet; its first
        # come when the window ends.
        p.reads_from = [None if self.window else self.gen_begins]
        if self.window:
            self.opened_in_window.append(p.reads_from)
        return p

    def console_of(self, p):
        with open(p.console, "rb") as c:
            return c.read().decode(errors="replace")

    def check_end(self, p, rc, how):
        text = self.console_of(p)
        self.note("%s %s ended %s rc=%s" % (" ".join(p.args), p.console[-3:], how, rc))
        if self.reference_from is None and os.path.exists(os.path.join(self.out, "vorpalog.state")):
            self.reference_from = p.reads_from
            self.note("the first state: %s reads from byte %s of the bytes produced" %
                      (p.console[-3:], p.reads_from[0]))
        if "missed" in text:
            self.bad.append("%s: console says lines were missed: %s" % (p.console, text[-400:]))
        if "twice" in text or "Cannot" in text or "damaged" in text:
            # a truncation during a plain run is said as a shrunk input; that is fair
            if "File shrank" not in text or text.count("Cannot") > 1:
                self.bad.append("%s: %s" % (p.console, text[-400:]))
        ok = {"wait": (0,), "term": (0, -signal.SIGTERM), "kill": (0, -signal.SIGKILL)}[how]
        if rc == 255 and "Can't open" in text:
            return  # the log not made yet (at the start, or renamed and the new one not made)
        if rc == 1 and ("twice" in text or "missed" in text):
            return  # a stop after a doubt ends with the doubt's status; the doubt is counted above
        if rc not in ok and not (rc == 1 and "File shrank" in text):
            self.bad.append("%s: rc %s after %s: %s" % (p.console, rc, how, text[-400:]))

    def end(self, p, how):
        if how == "term":
            p.send_signal(signal.SIGTERM)
        elif how == "kill":
            p.send_signal(signal.SIGKILL)
        try:
            rc = p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.bad.append("%s: no end within 30 s after %s" % (p.console, how))
            p.kill()
            rc = p.wait()
        self.check_end(p, rc, how)

    # --- the mailer -----------------------------------------------------------------------
    def write_slice(self):
        if self.written >= len(self.stream):
            return
        size = min(len(self.stream) - self.written,
                   self.rnd.choice([1, 50, 3000, 20000, 300000]) * self.rnd.random() // 1 + 1)
        size = int(size)
        if self.window:
            # the renamed log is written on up to a line's end at most, then the new one
            end = self.stream.find(b"\n", self.written)
            size = min(size, end + 1 - self.written)
        if self.mailer_fd is None:
            self.mailer_fd = os.open(self.log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            self.gen_begins = len(self.produced)
            self.banner()
        self.emit(self.stream[self.written:self.written + size])
        self.written += size
        if self.window and self.stream[self.written - 1:self.written] == b"\n" and \
                self.rnd.randrange(2) == 0:
            self.end_window()

    def end_window(self):
        # the mailer opens the new log; its next bytes go there
        os.close(self.mailer_fd)
        self.mailer_fd = os.open(self.log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self.gen_start = self.written
        self.gen_begins = len(self.produced)
        for reads_from in self.opened_in_window:
            reads_from[0] = self.gen_begins
        self.opened_in_window = []
        self.window = False
        self.note("window ends at %d" % self.written)
        if self.scheme == "compress":
            self.compress(self.renamed)
        self.banner()
        if self.written < len(self.stream):
            end = min(len(self.stream), self.written + self.rnd.randrange(1, 2000))
            self.emit(self.stream[self.written:end])
            self.written = end

    def emit(self, data):
        os.write(self.mailer_fd, data)
        self.produced += data

    # --- rotation --------------------------------------------------------------------------
    def generations(self):
        """The rotated generations in the folder, their names as the scheme made them."""
        return sorted(n for n in os.listdir(self.root) if n.startswith("vorpa.log") and
                      n != "vorpa.log")

    def shift(self):
        """Numbered schemes: NAME.k (or NAME.k.gz) becomes NAME.k+1, the oldest first."""
        def number(name):
            return int(name[len("vorpa.log."):].split(".")[0])
        for name in sorted((n for n in self.generations() if re.match(r"vorpa\.log\.\d+", n)),
                           key=number, reverse=True):
            k = number(name)
            new = name.replace("vorpa.log.%d" % k, "vorpa.log.%d" % (k + 1), 1)
            os.rename(os.path.join(self.root, name), os.path.join(self.root, new))
            if self.scheme == "delaycompress" and k + 1 == 2 and not new.endswith(".gz"):
                self.compress(new)

    def compress(self, name):
        # gzip keeps the file's modification time, as logrotate's compression does
        subprocess.run(["gzip", os.path.join(self.root, name)], check=True)

    def rotated_name(self):
        if self.scheme == "dateext":
            self.dates += 1
            day = datetime.date(2026, 12, 1) + datetime.timedelta(days=self.dates)
            return "vorpa.log-" + day.strftime("%Y%m%d")
        self.shift()
        return "vorpa.log.1"

    def rotate(self):
        if self.window or self.written == self.gen_start:
            return
        # A first run reads the log from its start and nothing rotated before it: the operator
        # who starts using --resume on a log with old generations asks for the log alone.
        if not os.path.exists(os.path.join(self.out, "vorpalog.state")):
            return
        by_copy = self.scheme == "copytruncate" or (self.scheme == "mixed" and
                                                    self.rnd.randrange(2) == 0)
        if by_copy and not self.midline_copy and self.produced[-1:] != b"\n":
            end = self.stream.find(b"\n", self.written)
            self.emit(self.stream[self.written:end + 1])
            self.written = end + 1
        # a run that has not opened the log yet would open the new one: wait until it has
        for p in (self.follower, self.runner):
            deadline = time.monotonic() + 10
            while p is not None and p.poll() is None and time.monotonic() < deadline and \
                    "Working" not in self.console_of(p):
                time.sleep(0.01)
        name = self.rotated_name()
        rotated = os.path.join(self.root, name)
        if by_copy:
            tmp = rotated + ".tmp"
            shutil.copyfile(self.log, tmp)
            os.rename(tmp, rotated)
            os.truncate(self.log, 0)
            self.gen_start = self.written
            self.gen_begins = len(self.produced)
            self.note("copied to %s and truncated at %d" % (name, self.written))
            self.banner()
        else:
            os.rename(self.log, rotated)
            self.window = True
            self.renamed = name
            if self.rnd.randrange(2) == 0:
                open(self.log, "ab").close()  # the new log made empty at once
            self.note("renamed to %s at %d" % (name, self.written))
            if self.scheme == "compress" or (
                    self.stream[self.written - 1:self.written] == b"\n" and
                    self.rnd.randrange(3) == 0):
                # compression at once needs the mailer to have let the renamed file go
                self.end_window()

    def banner(self):
        """Every generation begins with the mailer's banner: the same first bytes."""
        if self.same_start and self.produced[-1:] in (b"", b"\n"):
            self.emit(BANNER)

    # --- the runs -------------------------------------------------------------------------
    def rotate_split_logs(self):
        """The split logs renamed as logrotate does, the follower sent SIGHUP half the time."""
        names = [n for n in os.listdir(self.out) if re.match(r"vorpa.*\.log(\.\d+)?$", n)]
        def number(name):
            m = re.search(r"\.log\.(\d+)$", name)
            return int(m.group(1)) if m else 0
        for name in sorted(names, key=number, reverse=True):
            base = name[:name.index(".log") + 4]
            os.rename(os.path.join(self.out, name),
                      os.path.join(self.out, "%s.%d" % (base, number(name) + 1)))
        hup = self.follower is not None and self.follower.poll() is None and \
            "Working" in self.console_of(self.follower) and self.rnd.randrange(2) == 0
        if hup:
            self.follower.send_signal(signal.SIGHUP)
        self.note("split logs renamed%s" % (", follower sent SIGHUP" if hup else ""))

    def step(self):
        if self.rotate_outputs and self.rnd.randrange(100) < 4:
            self.rotate_split_logs()
        r = self.rnd.randrange(100)
        if r < 40:
            self.write_slice()
        elif r < 47:
            self.rotate()
        elif r < 60:
            if self.follower is None and self.runner is None and (self.window_runs or not self.window):
                self.follower = self.start(["--resume", "--follow"])
                self.note("follower %s" % self.follower.console[-3:])
        elif r < 72:
            if self.follower is not None:
                how = "kill" if self.rnd.randrange(2) == 0 else "term"
                self.end(self.follower, how)
                self.follower = None
        elif r < 85:
            if self.runner is None and self.follower is None and (self.window_runs or not self.window):
                self.runner = self.start(["--resume"])
                self.note("run %s" % self.runner.console[-3:])
        else:
            if self.runner is not None:
                how = self.rnd.choice(["kill", "kill", "term", "wait"])
                self.end(self.runner, how)
                self.runner = None
        # a moment for the runs, at random
        time.sleep(self.rnd.choice([0, 0, 0.001, 0.01, 0.05, 0.2, 0.6]))

    def run(self):
        self.t0 = time.monotonic()
        steps = 0
        while self.written < len(self.stream) or self.window:
            if self.written >= len(self.stream) and self.window:
                self.end_window()
                break
            self.step()
            steps += 1
        if self.follower:
            self.end(self.follower, self.rnd.choice(["kill", "term"]))
        if self.runner:
            self.end(self.runner, "wait")
        if self.mailer_fd is not None:
            os.close(self.mailer_fd)
        last = self.start(["--resume"])
        self.end(last, "wait")
        # what one plain run over the stream writes, from the generation the first state knew
        plain = os.path.join(self.root, "plain")
        os.makedirs(plain)
        whole = os.path.join(self.root, "whole.log")
        begin = self.reference_from[0] if self.reference_from else 0
        with open(whole, "wb") as f:
            f.write(self.produced[begin:])
        subprocess.run([self.tool, whole], cwd=plain, stdout=subprocess.DEVNULL, check=True)
        got = split_logs_rotated(self.out) if self.rotate_outputs else split_logs(self.out)
        self.bad += compare(got, split_logs(plain))
        return steps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                   "vorpalog"))
    ap.add_argument("--seeds", default="1-20")
    ap.add_argument("--scheme", choices=SCHEMES + ["all"], default="mixed",
                    help="how the log is rotated; all: each scheme for each seed")
    ap.add_argument("--window-runs", action="store_true")
    ap.add_argument("--midline-copy", action="store_true")
    ap.add_argument("--rotate-outputs", action="store_true")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--max-seconds", type=float, default=0,
                    help="start no seed after this long (0: no bound)")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    lo, _, hi = a.seeds.partition("-")
    failed = 0
    schemes = SCHEMES if a.scheme == "all" else [a.scheme]
    began = time.monotonic()
    # Seed by seed, each scheme in turn: a time bound cuts seeds, never a whole scheme.
    for seed, scheme in ((s, c) for s in range(int(lo), int(hi or lo) + 1) for c in schemes):
        if a.max_seconds and time.monotonic() - began > a.max_seconds:
            print("time is up: the seeds after this were not run")
            break
        root = tempfile.mkdtemp(prefix="resume-fuzz-%s-%d-" % (scheme, seed))
        s = Seed(os.path.abspath(a.tool), seed, root, scheme, a.window_runs, a.midline_copy,
                 a.verbose)
        s.rotate_outputs = a.rotate_outputs
        t = time.monotonic()
        steps = s.run()
        if s.bad:
            failed += 1
            print("%s seed %d FAILED (%s)" % (scheme, seed, root))
            for b in s.bad:
                print("  " + b[:1500])
            print("  events: " + " | ".join(s.events[-25:]))
        else:
            print("%s seed %d ok: %d steps, %d bytes, %d runs, %.1f s" % (
                scheme, seed, steps, len(s.stream), s.consoles, time.monotonic() - t), flush=True)
            if not a.keep:
                shutil.rmtree(root)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
