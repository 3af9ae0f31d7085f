"""Small calls, as hot loops make them by the million: each of the nine
functions on a small input against the best pure-Python way of doing the same
job on the same interpreter, with, next to each time, the minor page faults
and the heap allocations per call.

A heap allocation is a call of malloc, calloc, realloc, aligned_alloc,
posix_memalign, memalign or valloc during the call: the module's own, and the
interpreter's for blocks over 512 bytes (smaller ones come from the
interpreter's own allocator, out of arenas it maps).  They are counted by
libkesp_failing_new.so (tests/failing_new.cpp, built with the CMake option
KESP_TEST_SUPPORT, as tools/bench does), preloaded into a child interpreter
that runs this file with --count-allocations; the times are taken in this
process, which does not load the counter.  The library is the one named by
$KESP_TEST_LIBRARY, else the one next to the module; without it the times are
still printed, and the allocations are said not to be counted.

A goal of no page fault or no allocation per call is met when fewer than one
in a hundred calls has one (a mean below 0.01 per call, or below 1.01 where
one allocation is allowed)."""

import json
import operator
import os
import random
import subprocess
import sys

from bench_iter import py_backfill, py_backfill_iterdict, py_collapse, py_same_order
from bench_multikeysort import make_row
from bench_parse import py_parse
from bench_text import py_sanitize, py_uncamel, py_underscore_to_camelcase
from harness import format_time, seconds_per_call

import _kesp
from _kesp import (
    backfill,
    backfill_iterdict,
    collapse,
    multikeysort,
    parse,
    same_order,
    sanitize_vulgar_string,
    uncamel,
    underscore_to_camelcase,
)

get_age = operator.itemgetter("age")
get_name = operator.itemgetter("name")


def py_two_sorts(rows):
    """['-name', 'age'] by two stable sorts, the last column first ('age'
    holds no None here).  Rows without a name follow the others, as None
    does in a descending column; they are set apart only where there are
    some."""
    out = sorted(rows, key=get_age)
    named = [r for r in out if r["name"] is not None]
    if len(named) == len(out):
        out.sort(key=get_name, reverse=True)
        return out
    named.sort(key=get_name, reverse=True)
    named += [r for r in out if r["name"] is None]
    return named


class SmallCase:
    def __init__(self, title, ours, pure_label, pure, speed_goal, allocations_allowed=0):
        self.title = title
        self.ours = ours
        self.pure_label = pure_label
        self.pure = pure
        self.speed_goal = speed_goal
        self.allocations_allowed = allocations_allowed
        expected = pure()
        assert ours() == expected, title


def make_cases():
    cases = []
    for n in (10, 100):
        draw = random.Random(n)
        rows = [make_row(i, draw, age_none=0) for i in range(n)]
        allowed = 1 if n == 100 else 0
        cases.append(SmallCase(
            f"multikeysort, {n} rows, ['age']",
            lambda rows=rows: multikeysort(rows, ["age"]),
            "sorted(rows, key=itemgetter('age'))",
            lambda rows=rows: sorted(rows, key=get_age),
            {10: 1.3, 100: 2}[n], allowed))
        cases.append(SmallCase(
            f"multikeysort, {n} rows, ['-name', 'age']",
            lambda rows=rows: multikeysort(rows, ["-name", "age"]),
            "two stable sorts, the last column first",
            lambda rows=rows: py_two_sorts(rows),
            {10: 1.5, 100: 2.5}[n], allowed))

    series = [None, 1.5, None, None, 2.25, 3.0, None, 4.75, None, 5.5]
    cases.append(SmallCase("backfill, 10 items", lambda: backfill(series),
                           "one loop with append", lambda: py_backfill(series), 2))

    rows = [
        {"price": None, "volume": 10, "updated": "09:30"},
        {"price": 101.5, "volume": None, "updated": "09:31"},
        {"price": None, "volume": 12, "updated": None},
        {"price": 102.0, "volume": None, "updated": "09:33"},
        {"price": None, "volume": None, "updated": "09:34"},
    ]
    cases.append(SmallCase("backfill_iterdict, 5 rows x 3 keys", lambda: backfill_iterdict(rows),
                           "two dicts, one loop", lambda: py_backfill_iterdict(rows), 2))

    tree = [1, [2, (3, 4)], (5, [6]), 7]
    cases.append(SmallCase("collapse, 7 leaves, depth 3", lambda: collapse(tree),
                           "recursive closure", lambda: py_collapse(tree), 2))

    comp = ["date", "open", "high", "low", "close", "volume", "symbol"]
    ref = ["open", "low", "volume"]
    cases.append(SmallCase("same_order, 3 in 7", lambda: same_order(ref, comp),
                           "comp.index() + order check", lambda: py_same_order(ref, comp), 2))

    text = "$1,234.50"
    cases.append(SmallCase(f"parse({text!r})", lambda: parse(text),
                           "re.sub, then int/float", lambda: py_parse(text), 2))

    camel = "parseHTTPResponseCodeFromURL"
    cases.append(SmallCase(f"uncamel({camel!r})", lambda: uncamel(camel),
                           "one re.sub, then lower()", lambda: py_uncamel(camel), 2))

    snake = "parse_http_response_code_url"
    cases.append(SmallCase(f"underscore_to_camelcase({snake!r})",
                           lambda: underscore_to_camelcase(snake),
                           "split, capitalize, join", lambda: py_underscore_to_camelcase(snake), 2))

    line = "Add 1½ cups and 2¾ tbsp salt"
    cases.append(SmallCase(f"sanitize_vulgar_string({line!r})",
                           lambda: sanitize_vulgar_string(line),
                           "isascii(), then re.sub", lambda: py_sanitize(line), 2))
    return cases


# Counting, in the child interpreter that preloads the counter ----------------

COUNTED_CALLS = 2000


def count_allocations(library_path):
    """Prints, as JSON, the allocations per call of each case, ours and the
    pure-Python way, and those of bytearray(1 << 20), which must count."""
    import ctypes

    library = ctypes.CDLL(library_path)
    library.kesp_allocations_stop.restype = ctypes.c_long
    start, stop = library.kesp_allocations_start, library.kesp_allocations_stop

    def per_call(call, calls):
        for _ in range(100):  # first calls (caches, lazily made objects) made
            call()
        start()
        for _ in range(calls):
            call()
        return stop() / calls

    report = {"probe": per_call(lambda: bytearray(1 << 20), 10), "cases": {}}
    for case in make_cases():
        report["cases"][case.title] = [per_call(case.ours, COUNTED_CALLS),
                                       per_call(case.pure, COUNTED_CALLS)]
    print(json.dumps(report))


def counter_library():
    path = os.environ.get("KESP_TEST_LIBRARY") or os.path.join(
        os.path.dirname(os.path.abspath(_kesp.__file__)), "libkesp_failing_new.so")
    return path if os.path.exists(path) else None


def counted_allocations():
    """The allocations per call of each case from a child interpreter, or
    None and why not."""
    library = counter_library()
    if not library:
        return None, ("libkesp_failing_new.so not found (build with -DKESP_TEST_SUPPORT=ON, "
                      "or name it in KESP_TEST_LIBRARY)")
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join([library, env.get("LD_PRELOAD", "")]).strip()
    run = subprocess.run([sys.executable, os.path.abspath(__file__), "--count-allocations", library],
                         capture_output=True, text=True, env=env)
    if run.returncode != 0:
        return None, f"the counting interpreter failed:\n{run.stderr[-2000:]}"
    report = json.loads(run.stdout)
    if report["probe"] < 1:
        return None, "the counter counted nothing for bytearray(1 << 20)"
    return report["cases"], None


# Timing, in this process -----------------------------------------------------

def main():
    cases = make_cases()
    allocations, why_not = counted_allocations()
    timed = []
    for case in cases:
        (ours, pure), (ours_faults, pure_faults) = seconds_per_call([case.ours, case.pure])
        timed.append((case, ours, pure, ours_faults, pure_faults))

    def allocs(case, which):
        return f"{allocations[case.title][which]:6.2f}" if allocations else "     -"

    print("\nsmall calls: time, minor page faults (flt) and heap allocations (alloc) per call,"
          " _kesp against the best pure-Python way")
    width = max(len(case.title) for case in cases)
    print(f"  {'case':<{width}}  {'_kesp':>11} {'flt':>5} {'alloc':>6}   "
          f"{'pure Python':>11} {'flt':>5} {'alloc':>6}   pure/ours")
    for case, ours, pure, ours_faults, pure_faults in timed:
        print(f"  {case.title:<{width}}  {format_time(ours)} {ours_faults:5.2f} {allocs(case, 0)}   "
              f"{format_time(pure)} {pure_faults:5.2f} {allocs(case, 1)}   {pure / ours:8.2f}x")
    if not allocations:
        print(f"  heap allocations not counted: {why_not}")
    print("  the pure-Python ways (goals: pure/ours, and per call of _kesp: alloc, flt):")
    for case in cases:
        print(f"    {case.title:<{width}}  {case.pure_label}")
    for case, ours, pure, ours_faults, _ in timed:
        ratio = pure / ours
        verdicts = [f">= {case.speed_goal}x: {'met' if ratio >= case.speed_goal else 'MISSED'} "
                    f"({ratio:.2f})"]
        if allocations:
            count = allocations[case.title][0]
            limit = f"<= {case.allocations_allowed}" if case.allocations_allowed else "none"
            met = count < case.allocations_allowed + 0.01
            verdicts.append(f"alloc {limit}: {'met' if met else 'MISSED'} ({count:.2f})")
        verdicts.append(f"flt none: {'met' if ours_faults < 0.01 else 'MISSED'} ({ours_faults:.2f})")
        print(f"  goal: {case.title}: {'; '.join(verdicts)}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--count-allocations"]:
        count_allocations(sys.argv[2])
    else:
        main()
